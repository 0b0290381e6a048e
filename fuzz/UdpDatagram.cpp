// The UDP datagram decoders, and the simulated module answering a series of datagrams (and of
// serial frames) in one life, so that restarts and register writes carry over between them.
// Input: a model byte, then datagrams, each a length byte, a byte of elapsed time and its bytes.
#include "FuzzCheck.h"
#include "model/Responder.h"
#include "qxproto/Checksum.h"
#include "qxproto/ModbusRtu.h"
#include "qxproto/Quilink.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

using namespace qxproto;

namespace {

bool InnerFrameOk(std::span<const uint8_t> d, std::size_t size, uint8_t start) {
    if (d.size() != quilink::TxIdSize + size || d[quilink::TxIdSize] != start) {
        return false;
    }
    unsigned sum = 0;
    for (uint8_t b : d.subspan(quilink::TxIdSize)) {
        sum += b;
    }
    return sum % 256 == 0;
}

uint16_t TxIdOf(std::span<const uint8_t> d) {
    return static_cast<uint16_t>(d[0] << 8 | d[1]);
}

void CheckDecoders(std::span<const uint8_t> d) {
    Request req;
    uint16_t id = 0;
    const bool reqOk = quilink::DecodeUdpRequest(d, id, req) == DecodeStatus::Ok;
    FUZZ_CHECK(reqOk == InnerFrameOk(d, quilink::RequestSize, quilink::RequestStart));
    if (reqOk) {
        FUZZ_CHECK(id == TxIdOf(d));
        const auto again = quilink::EncodeUdpRequest(id, req);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), d.begin(), d.end()));
    }
    Reply rep;
    const bool repOk = quilink::DecodeUdpReply(d, id, rep) == DecodeStatus::Ok;
    FUZZ_CHECK(repOk == InnerFrameOk(d, quilink::ReplySize, quilink::ReplyStart));
    if (repOk) {
        FUZZ_CHECK(id == TxIdOf(d));
        const auto again = quilink::EncodeUdpReply(id, rep);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), d.begin(), d.end()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    constexpr Model kModels[] = {Model::QX7140C, Model::QX7145C, Model::QX7146C};
    auto now = qxsim::Clock::time_point{} + std::chrono::hours(1);
    qxsim::ModuleModel module(kModels[data[0] % 3], "1.01", qxsim::CommSettings{}, now);
    // The top bit set sends the bytes on as serial frames too, to the Quilink-2 and Modbus answers.
    const bool serialToo = (data[0] & 0x80) != 0;

    std::size_t pos = 1;
    while (pos + 2 <= size) {
        const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 2);
        now += std::chrono::milliseconds(data[pos + 1] * 7);
        const std::span<const uint8_t> d(data + pos + 2, len);
        pos += 2 + len;

        CheckDecoders(d);
        Request req;
        uint16_t id = 0;
        const bool valid = quilink::DecodeUdpRequest(d, id, req) == DecodeStatus::Ok;
        if (const auto answer = qxsim::AnswerUdpDatagram(module, d, now)) {
            FUZZ_CHECK(valid);
            Reply rep;
            uint16_t answerId = 0;
            FUZZ_CHECK(quilink::DecodeUdpReply(*answer, answerId, rep) == DecodeStatus::Ok);
            FUZZ_CHECK(answerId == id);
        }
        if (!serialToo) {
            continue;
        }
        if (const auto answer = qxsim::AnswerQuilinkFrame(module, d, now)) {
            Reply rep;
            FUZZ_CHECK(quilink::DecodeReply(*answer, rep) == DecodeStatus::Ok);
        }
        if (const auto answer = qxsim::AnswerModbusFrame(module, d, now)) {
            FUZZ_CHECK(answer->size() >= 4 && answer->front() == d[0]);
            const uint16_t crc = Crc16Modbus(std::span(*answer).first(answer->size() - 2));
            FUZZ_CHECK((*answer)[answer->size() - 2] == (crc & 0xFF) && answer->back() == crc >> 8);
        }
    }
    return 0;
}
