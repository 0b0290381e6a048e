/*
 * Builds and checks function-69 frames and the shorter exception replies. Each encoder lays out
 * the header, copies the data behind it and appends the CRC last. Each decoder runs its checks
 * first and fills the output only when they pass, so a rejected frame leaves the caller's
 * structure as it was.
 */
#include "qxproto/ModbusRtu.h"

#include "qxproto/Checksum.h"

#include <algorithm>

namespace qxproto::modbus {

namespace {

// Call this after the other bytes are set, as the CRC covers everything before the last two. The
// low byte goes first: a CRC of 0x1234 is stored as 34 12.
template <std::size_t N> void PutCrc(std::array<uint8_t, N>& f) {
    uint16_t crc = Crc16Modbus(std::span(f).first(N - 2));
    f[N - 2] = static_cast<uint8_t>(crc);
    f[N - 1] = static_cast<uint8_t>(crc >> 8);
}

// Needs at least two bytes, or the subtraction wraps; the callers check the size beforehand.
bool CrcOk(std::span<const uint8_t> f) {
    uint16_t crc = Crc16Modbus(f.first(f.size() - 2));
    return f[f.size() - 2] == static_cast<uint8_t>(crc) && f[f.size() - 1] == static_cast<uint8_t>(crc >> 8);
}

// Length, CRC, function, count and inner address of a function-69 frame, in that order.
DecodeStatus CheckFrame(std::span<const uint8_t> f) {
    if (f.size() < FrameSize)
        return DecodeStatus::TooShort;
    if (f.size() > FrameSize)
        return DecodeStatus::TooLong;
    // Tested before the fields, so that a damaged function or count byte is reported as a bad
    // check and not as a bad function or count.
    if (!CrcOk(f))
        return DecodeStatus::BadCheck;
    if (f[1] != Function)
        return DecodeStatus::BadFunction;
    if (f[2] != 0 || f[3] != PayloadCount)
        return DecodeStatus::BadCount;
    if (f[4] != f[0])
        return DecodeStatus::AddressMismatch;
    return DecodeStatus::Ok;
}

} // namespace

std::array<uint8_t, FrameSize> EncodeRequest(const Request& r) {
    std::array<uint8_t, FrameSize> f{r.address, Function, 0, PayloadCount, r.address, r.command, r.parameter};
    std::copy(r.data.begin(), r.data.end(), f.begin() + 7);
    PutCrc(f);
    return f;
}

std::array<uint8_t, FrameSize> EncodeReply(const ReplyFrame& r) {
    std::array<uint8_t, FrameSize> f{r.address, Function, 0, PayloadCount, r.address, r.status, r.parameter};
    std::copy(r.data.begin(), r.data.end(), f.begin() + 7);
    PutCrc(f);
    return f;
}

std::array<uint8_t, ExceptionSize> EncodeException(uint8_t address, uint8_t function, uint8_t code) {
    std::array<uint8_t, ExceptionSize> f{address, static_cast<uint8_t>(function | ExceptionFlag), code};
    PutCrc(f);
    return f;
}

DecodeStatus DecodeRequest(std::span<const uint8_t> frame, Request& out) {
    DecodeStatus s = CheckFrame(frame);
    if (s != DecodeStatus::Ok)
        return s;
    out.address = frame[0];
    out.command = frame[5];
    out.parameter = frame[6];
    std::copy_n(frame.begin() + 7, out.data.size(), out.data.begin());
    return s;
}

DecodeStatus DecodeReply(std::span<const uint8_t> frame, ReplyFrame& out, uint8_t& exceptionCode) {
    // An exception reply is shorter than a normal frame, so it is picked out by its function byte
    // before CheckFrame could call it too short.
    if (frame.size() >= 2 && frame[1] == (Function | ExceptionFlag)) {
        if (frame.size() < ExceptionSize)
            return DecodeStatus::TooShort;
        if (frame.size() > ExceptionSize)
            return DecodeStatus::TooLong;
        if (!CrcOk(frame))
            return DecodeStatus::BadCheck;
        // Clears status, parameter and data that a reused structure may hold from an earlier
        // reply.
        out = ReplyFrame{};
        out.address = frame[0];
        exceptionCode = frame[2];
        return DecodeStatus::Exception;
    }
    DecodeStatus s = CheckFrame(frame);
    if (s != DecodeStatus::Ok)
        return s;
    out.address = frame[0];
    out.status = frame[5];
    out.parameter = frame[6];
    std::copy_n(frame.begin() + 7, out.data.size(), out.data.begin());
    return s;
}

// Zero and negative rates take the fixed value too, which keeps them out of the division. At 9600
// baud the result is 4011, from 4010.4 rounded up.
unsigned InterFrameSilenceUs(int baud) {
    if (baud <= 0 || baud > 19200)
        return 1750;
    // 3.5 characters of 11 bits each, rounded up.
    return static_cast<unsigned>((38'500'000ull + static_cast<unsigned>(baud) - 1) /
                                 static_cast<unsigned>(baud));
}

} // namespace qxproto::modbus
