// The protocol-neutral module command: what every framing carries.
#pragma once

#include <array>
#include <cstdint>

namespace qxproto {

using DataBytes = std::array<uint8_t, 5>; // D1..D5

struct Request {
    uint8_t address = 0;
    uint8_t command = 0;
    uint8_t parameter = 0;
    DataBytes data{};
    bool operator==(const Request&) const = default;
};

struct Reply {
    uint8_t address = 0;
    uint8_t status = 0; // module status, see ModuleStatus
    DataBytes data{};
    bool operator==(const Reply&) const = default;
};

enum class DecodeStatus {
    Ok,
    TooShort,
    TooLong,
    BadStart,        // Quilink-2 start byte wrong, or the frame is of the other direction
    BadCheck,        // check sum or CRC wrong
    BadFunction,     // Modbus function other than 69 (or 69 | 0x80 for a reply)
    BadCount,        // Modbus byte count other than 8
    AddressMismatch, // Modbus inner address differs from the frame address
    Exception,       // a well-formed Modbus exception reply
};

const char* DecodeStatusName(DecodeStatus s);

} // namespace qxproto
