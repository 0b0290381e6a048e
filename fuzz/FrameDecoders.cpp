// The Quilink-2 and Modbus RTU frame decoders on arbitrary bytes, against the frame rules written
// out again here; and every encoder's frame decoded back to what was encoded.
// Input: a selector byte, then the frame (or the fields to encode).
#include "FuzzCheck.h"
#include "qxproto/Checksum.h"
#include "qxproto/ModbusRtu.h"
#include "qxproto/Quilink.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

using namespace qxproto;

namespace {

// The length is compared before the start byte, so f[0] is read only from a frame of the expected
// size.
bool QuilinkFrameOk(std::span<const uint8_t> f, std::size_t size, uint8_t start) {
    if (f.size() != size || f[0] != start) {
        return false;
    }
    unsigned sum = 0;
    for (uint8_t b : f) {
        sum += b;
    }
    // The checksum byte is part of the sum, so a right frame adds up to a multiple of 256: when
    // the other bytes give 0x1F0, the last one must be 0x10, which makes 0x200.
    return sum % 256 == 0;
}

bool ModbusCrcOk(std::span<const uint8_t> f) {
    // Keeps f.size() - 2 from wrapping below zero and leaves at least one byte for the CRC to
    // cover.
    if (f.size() < 3) {
        return false;
    }
    const uint16_t crc = Crc16Modbus(f.first(f.size() - 2));
    // The CRC travels low byte first: 0x1234 ends the frame as 34 12.
    return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == crc >> 8;
}

// Address, 69, count 0 8, the address again, command or status, parameter, D1..D5, CRC.
bool ModbusFrameOk(std::span<const uint8_t> f) {
    // The length test stands first because the indexes behind it rely on it. Requests and replies
    // share this layout, so one rule serves both directions.
    return f.size() == modbus::FrameSize && ModbusCrcOk(f) && f[1] == modbus::Function && f[2] == 0 &&
           f[3] == modbus::PayloadCount && f[4] == f[0];
}

// With both ends given, std::equal also compares the lengths and never reads past the shorter
// range.
template <std::size_t N> bool Same(const std::array<uint8_t, N>& a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Missing bytes become zero and surplus ones are ignored, so an input of any length, even an empty
// one, gives a full set of fields.
template <std::size_t N> std::array<uint8_t, N> Take(std::span<const uint8_t> in) {
    std::array<uint8_t, N> out{};
    std::copy_n(in.begin(), std::min(N, in.size()), out.begin());
    return out;
}

void EncodeAndDecode(std::span<const uint8_t> in) {
    const auto b = Take<10>(in);
    const Request req{b[0], b[1], b[2], {b[3], b[4], b[5], b[6], b[7]}};
    const Reply rep{b[0], b[1], {b[3], b[4], b[5], b[6], b[7]}};
    const modbus::ReplyFrame mrep{b[0], b[1], b[2], {b[3], b[4], b[5], b[6], b[7]}};
    // High byte first: 0x12 and 0x34 give 0x1234.
    const uint16_t txId = static_cast<uint16_t>(b[8] << 8 | b[9]);

    Request r;
    FUZZ_CHECK(quilink::DecodeRequest(quilink::EncodeRequest(req), r) == DecodeStatus::Ok && r == req);
    Reply p;
    FUZZ_CHECK(quilink::DecodeReply(quilink::EncodeReply(rep), p) == DecodeStatus::Ok && p == rep);
    uint16_t id = 0;
    FUZZ_CHECK(quilink::DecodeUdpRequest(quilink::EncodeUdpRequest(txId, req), id, r) == DecodeStatus::Ok &&
               r == req && id == txId);
    FUZZ_CHECK(quilink::DecodeUdpReply(quilink::EncodeUdpReply(txId, rep), id, p) == DecodeStatus::Ok &&
               p == rep && id == txId);
    FUZZ_CHECK(modbus::DecodeRequest(modbus::EncodeRequest(req), r) == DecodeStatus::Ok && r == req);
    modbus::ReplyFrame m;
    uint8_t code = 0;
    FUZZ_CHECK(modbus::DecodeReply(modbus::EncodeReply(mrep), m, code) == DecodeStatus::Ok && m == mrep);
    // b[1] serves as the exception code here, and any byte value must come back unchanged together
    // with the address.
    FUZZ_CHECK(modbus::DecodeReply(modbus::EncodeException(b[0], modbus::Function, b[1]), m, code) ==
                   DecodeStatus::Exception &&
               m.address == b[0] && code == b[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // A lone selector byte gives an empty span, which the decoders must refuse like any other
    // wrong length.
    const std::span<const uint8_t> f(data + 1, size - 1);
    // Selectors 0 to 3 pick a decoder and 4 the round trips; a byte of 7 gives 2, the Modbus
    // request.
    switch (data[0] % 5) {
    case 0: {
        Request r;
        const bool ok = quilink::DecodeRequest(f, r) == DecodeStatus::Ok;
        // Comparing for equality catches both errors: a bad frame accepted and a good frame
        // refused.
        FUZZ_CHECK(ok == QuilinkFrameOk(f, quilink::RequestSize, quilink::RequestStart));
        // r is looked at only after a successful decode; encoding it again must then reproduce
        // every input byte.
        FUZZ_CHECK(!ok || Same(quilink::EncodeRequest(r), f));
        break;
    }
    case 1: {
        Reply r;
        const bool ok = quilink::DecodeReply(f, r) == DecodeStatus::Ok;
        FUZZ_CHECK(ok == QuilinkFrameOk(f, quilink::ReplySize, quilink::ReplyStart));
        FUZZ_CHECK(!ok || Same(quilink::EncodeReply(r), f));
        break;
    }
    case 2: {
        Request r;
        const bool ok = modbus::DecodeRequest(f, r) == DecodeStatus::Ok;
        FUZZ_CHECK(ok == ModbusFrameOk(f));
        FUZZ_CHECK(!ok || Same(modbus::EncodeRequest(r), f));
        break;
    }
    case 3: {
        modbus::ReplyFrame r;
        uint8_t code = 0;
        const DecodeStatus s = modbus::DecodeReply(f, r, code);
        FUZZ_CHECK((s == DecodeStatus::Ok) == ModbusFrameOk(f));
        const bool exception = f.size() == modbus::ExceptionSize && ModbusCrcOk(f) &&
                               f[1] == (modbus::Function | modbus::ExceptionFlag);
        // Ok and Exception are each tied to their own frame rule, so a frame that meets neither
        // must end in some other status.
        FUZZ_CHECK((s == DecodeStatus::Exception) == exception);
        FUZZ_CHECK(s != DecodeStatus::Ok || Same(modbus::EncodeReply(r), f));
        FUZZ_CHECK(s != DecodeStatus::Exception ||
                   Same(modbus::EncodeException(r.address, modbus::Function, code), f));
        break;
    }
    default:
        EncodeAndDecode(f);
        break;
    }
    return 0;
}
