// Quilink-2 frames on a serial line and in the UDP datagrams of the LAN converter.
#pragma once

#include "qxproto/Frames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qxproto::quilink {

inline constexpr uint8_t RequestStart = 0xA5;
inline constexpr uint8_t ReplyStart = 0x5A;
inline constexpr std::size_t RequestSize = 10; // start, address, command, parameter, D1..D5, check
inline constexpr std::size_t ReplySize = 9;    // start, address, status, D1..D5, check
inline constexpr std::size_t TxIdSize = 2;     // UDP transaction id, high byte first
inline constexpr std::size_t UdpRequestSize = TxIdSize + RequestSize;
inline constexpr std::size_t UdpReplySize = TxIdSize + ReplySize;

std::array<uint8_t, RequestSize> EncodeRequest(const Request& r);
std::array<uint8_t, ReplySize> EncodeReply(const Reply& r);

// Exactly one whole frame; anything shorter, longer or with a wrong start or check byte is refused.
DecodeStatus DecodeRequest(std::span<const uint8_t> frame, Request& out);
DecodeStatus DecodeReply(std::span<const uint8_t> frame, Reply& out);

std::array<uint8_t, UdpRequestSize> EncodeUdpRequest(uint16_t txId, const Request& r);
std::array<uint8_t, UdpReplySize> EncodeUdpReply(uint16_t txId, const Reply& r);
DecodeStatus DecodeUdpRequest(std::span<const uint8_t> datagram, uint16_t& txId, Request& out);
DecodeStatus DecodeUdpReply(std::span<const uint8_t> datagram, uint16_t& txId, Reply& out);

} // namespace qxproto::quilink
