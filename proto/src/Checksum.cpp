/*
 * Computes a bitwise CRC-16 and an additive check byte, each in a single pass without a table.
 */
#include "qxproto/Checksum.h"

namespace qxproto {

uint16_t Crc16Modbus(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

uint8_t QuilinkCheck(std::span<const uint8_t> bytes) {
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    // Bytes 0x80 and 0x90 sum to 0x10, so the check is 0xF0.
    return static_cast<uint8_t>(0u - sum);
}

} // namespace qxproto
