#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qxproto {

// CRC-16/MODBUS: polynomial 0xA001 (reflected 0x8005), initial value 0xFFFF, no final XOR.
// On the wire the low byte goes first.
uint16_t Crc16Modbus(std::span<const uint8_t> bytes);

// Quilink-2 check byte: the two's complement of the 8-bit sum of the bytes, so that a whole
// frame (check byte included) sums to 0 modulo 256.
uint8_t QuilinkCheck(std::span<const uint8_t> bytes);

} // namespace qxproto
