/*
 * Turns the bytes of one request into the bytes of one reply, or into silence. Each entry point
 * decodes into a Request, compares protocol and address with the settings in force, lets
 * ModuleModel::Execute act on it and encodes the Reply. The filter comes before Execute, so a
 * frame for another address leaves the model untouched.
 */
#include "Responder.h"

#include "qxproto/Checksum.h"
#include "qxproto/ModbusRtu.h"
#include "qxproto/Quilink.h"

namespace qxsim {

using namespace qxproto;

namespace {

bool ListensToQuilink(const ModuleModel& m, uint8_t address) {
    return m.InForce().protocol == ProtocolQuilink && m.InForce().address == address;
}

template <std::size_t N> Bytes ToBytes(const std::array<uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

} // namespace

std::optional<Bytes> AnswerQuilinkFrame(ModuleModel& m, std::span<const uint8_t> frame,
                                        Clock::time_point now) {
    Request req;
    if (quilink::DecodeRequest(frame, req) != DecodeStatus::Ok || !ListensToQuilink(m, req.address))
        return std::nullopt;
    return ToBytes(quilink::EncodeReply(m.Execute(req, now)));
}

std::optional<Bytes> AnswerUdpDatagram(ModuleModel& m, std::span<const uint8_t> datagram,
                                       Clock::time_point now) {
    Request req;
    uint16_t txId = 0;
    if (quilink::DecodeUdpRequest(datagram, txId, req) != DecodeStatus::Ok ||
        !ListensToQuilink(m, req.address))
        return std::nullopt;
    return ToBytes(quilink::EncodeUdpReply(txId, m.Execute(req, now)));
}

std::optional<Bytes> AnswerModbusFrame(ModuleModel& m, std::span<const uint8_t> frame,
                                       Clock::time_point now) {
    // Address, function and a two-byte CRC make four bytes; the test also keeps size() - 2 below
    // from wrapping.
    if (m.InForce().protocol != ProtocolModbus || frame.size() < 4)
        return std::nullopt;
    uint16_t crc = Crc16Modbus(frame.first(frame.size() - 2));
    // The CRC travels low byte first: 0x1234 ends the frame as 34 12.
    if (frame[frame.size() - 2] != static_cast<uint8_t>(crc) ||
        frame[frame.size() - 1] != static_cast<uint8_t>(crc >> 8))
        return std::nullopt;
    const uint8_t address = frame[0];
    Request req;
    const DecodeStatus st = modbus::DecodeRequest(frame, req);
    // A broadcast is carried out but gets no reply, as Modbus asks, since several modules would
    // answer at once.
    if (address == modbus::BroadcastAddress) {
        if (st == DecodeStatus::Ok)
            m.Execute(req, now);
        return std::nullopt;
    }
    if (address != m.InForce().address)
        return std::nullopt;
    // Tested before st, so that another function is reported as illegal function and not as an
    // illegal data value.
    if (frame[1] != modbus::Function)
        return ToBytes(modbus::EncodeException(address, frame[1], modbus::ExIllegalFunction));
    if (st != DecodeStatus::Ok)
        return ToBytes(modbus::EncodeException(address, frame[1], modbus::ExIllegalDataValue));
    Reply rep = m.Execute(req, now);
    modbus::ReplyFrame out{rep.address, rep.status, req.parameter, rep.data};
    return ToBytes(modbus::EncodeReply(out));
}

} // namespace qxsim
