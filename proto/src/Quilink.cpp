/*
 * Builds and checks fixed-size frames made of a start byte, fields, data and a closing check byte.
 * The UDP forms put a two-byte transaction id in front of the same frame and reuse the plain
 * encoders and decoders for the rest. Decoders write to their outputs only when the result is Ok.
 */
#include "qxproto/Quilink.h"

#include "qxproto/Checksum.h"

#include <algorithm>

namespace qxproto::quilink {

std::array<uint8_t, RequestSize> EncodeRequest(const Request& r) {
    std::array<uint8_t, RequestSize> f{RequestStart, r.address, r.command, r.parameter};
    std::copy(r.data.begin(), r.data.end(), f.begin() + 4);
    // Computed last, because the check covers every byte before it, the start byte included.
    f[RequestSize - 1] = QuilinkCheck(std::span(f).first(RequestSize - 1));
    return f;
}

std::array<uint8_t, ReplySize> EncodeReply(const Reply& r) {
    std::array<uint8_t, ReplySize> f{ReplyStart, r.address, r.status};
    std::copy(r.data.begin(), r.data.end(), f.begin() + 3);
    f[ReplySize - 1] = QuilinkCheck(std::span(f).first(ReplySize - 1));
    return f;
}

namespace {

// The size tests come first, so that frame[0] exists when it is read.
DecodeStatus CheckFrame(std::span<const uint8_t> frame, std::size_t size, uint8_t start) {
    if (frame.size() < size)
        return DecodeStatus::TooShort;
    if (frame.size() > size)
        return DecodeStatus::TooLong;
    if (frame[0] != start)
        return DecodeStatus::BadStart;
    // The sum runs over the check byte as well, so an intact frame adds up to a multiple of 256
    // and yields 0.
    if (QuilinkCheck(frame) != 0)
        return DecodeStatus::BadCheck;
    return DecodeStatus::Ok;
}

// High byte first: 0x12, 0x34 gives 0x1234. The span must hold two bytes, which the callers' size
// tests ensure.
uint16_t TxId(std::span<const uint8_t> d) {
    return static_cast<uint16_t>(d[0] << 8 | d[1]);
}

} // namespace

DecodeStatus DecodeRequest(std::span<const uint8_t> frame, Request& out) {
    DecodeStatus s = CheckFrame(frame, RequestSize, RequestStart);
    if (s != DecodeStatus::Ok)
        return s;
    out.address = frame[1];
    out.command = frame[2];
    out.parameter = frame[3];
    std::copy_n(frame.begin() + 4, out.data.size(), out.data.begin());
    return s;
}

DecodeStatus DecodeReply(std::span<const uint8_t> frame, Reply& out) {
    DecodeStatus s = CheckFrame(frame, ReplySize, ReplyStart);
    if (s != DecodeStatus::Ok)
        return s;
    out.address = frame[1];
    out.status = frame[2];
    std::copy_n(frame.begin() + 3, out.data.size(), out.data.begin());
    return s;
}

// The id is split high byte first, matching TxId on the way back; the frame then fills the bytes
// behind it.
std::array<uint8_t, UdpRequestSize> EncodeUdpRequest(uint16_t txId, const Request& r) {
    std::array<uint8_t, UdpRequestSize> d{static_cast<uint8_t>(txId >> 8), static_cast<uint8_t>(txId)};
    auto f = EncodeRequest(r);
    std::copy(f.begin(), f.end(), d.begin() + TxIdSize);
    return d;
}

std::array<uint8_t, UdpReplySize> EncodeUdpReply(uint16_t txId, const Reply& r) {
    std::array<uint8_t, UdpReplySize> d{static_cast<uint8_t>(txId >> 8), static_cast<uint8_t>(txId)};
    auto f = EncodeReply(r);
    std::copy(f.begin(), f.end(), d.begin() + TxIdSize);
    return d;
}

DecodeStatus DecodeUdpRequest(std::span<const uint8_t> datagram, uint16_t& txId, Request& out) {
    // The whole datagram is measured first, because subspan needs an offset that lies within the
    // span.
    if (datagram.size() < UdpRequestSize)
        return DecodeStatus::TooShort;
    if (datagram.size() > UdpRequestSize)
        return DecodeStatus::TooLong;
    DecodeStatus s = DecodeRequest(datagram.subspan(TxIdSize), out);
    if (s == DecodeStatus::Ok)
        txId = TxId(datagram);
    return s;
}

DecodeStatus DecodeUdpReply(std::span<const uint8_t> datagram, uint16_t& txId, Reply& out) {
    if (datagram.size() < UdpReplySize)
        return DecodeStatus::TooShort;
    if (datagram.size() > UdpReplySize)
        return DecodeStatus::TooLong;
    DecodeStatus s = DecodeReply(datagram.subspan(TxIdSize), out);
    // The id is handed out only with a good frame; after a failure the caller's txId keeps its
    // former value.
    if (s == DecodeStatus::Ok)
        txId = TxId(datagram);
    return s;
}

} // namespace qxproto::quilink
