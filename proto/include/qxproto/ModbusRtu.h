// Modbus RTU frames of the user-defined function 69 that carry a module command.
#pragma once

#include "qxproto/Frames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qxproto::modbus {

inline constexpr uint8_t Function = 69; // 0x45
inline constexpr uint8_t ExceptionFlag = 0x80;
inline constexpr uint8_t BroadcastAddress = 0;
inline constexpr std::size_t PayloadCount = 8; // bytes behind the two count bytes
inline constexpr std::size_t FrameSize = 4 + PayloadCount + 2;
inline constexpr std::size_t ExceptionSize = 5; // address, function | 0x80, code, CRC
inline constexpr std::size_t MaxFrameSize = 256;

enum ExceptionCode : uint8_t {
    ExIllegalFunction = 1,
    ExIllegalDataValue = 3, // count other than 8, or inner address differs
};

// The reply as it travels: D1..D5 plus the echoed parameter.
struct ReplyFrame {
    uint8_t address = 0;
    uint8_t status = 0;
    uint8_t parameter = 0;
    DataBytes data{};
    bool operator==(const ReplyFrame&) const = default;
};

std::array<uint8_t, FrameSize> EncodeRequest(const Request& r);
std::array<uint8_t, FrameSize> EncodeReply(const ReplyFrame& r);
std::array<uint8_t, ExceptionSize> EncodeException(uint8_t address, uint8_t function, uint8_t code);

// Exactly one whole frame. Frame-level faults (length, CRC, function, count, inner address) are
// reported in this order of checking.
DecodeStatus DecodeRequest(std::span<const uint8_t> frame, Request& out);
// Also recognises an exception reply: DecodeStatus::Exception with the address and code set.
DecodeStatus DecodeReply(std::span<const uint8_t> frame, ReplyFrame& out, uint8_t& exceptionCode);

// 3.5 character times of silence that end a frame, in microseconds (11 bits a character;
// a fixed 1750 us above 19200 Bd).
unsigned InterFrameSilenceUs(int baud);

} // namespace qxproto::modbus
