#include "qxproto/Checksum.h"
#include "Hex.h"

#include <gtest/gtest.h>

using namespace qxproto;

TEST(Crc16Modbus, StandardCheckValue) {
    const std::string text = "123456789";
    EXPECT_EQ(Crc16Modbus(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())), 0x4B37);
}

TEST(Crc16Modbus, EmptyInputIsInitialValue) {
    EXPECT_EQ(Crc16Modbus({}), 0xFFFF);
}

// Whole frames from docs/protocol.md: the CRC over everything but the last two bytes is those two
// bytes, low byte first.
TEST(Crc16Modbus, DocumentedFrames) {
    for (const char* f :
         {"05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E2", "01 45 00 08 01 00 00 64 10 00 00 00 0E C8",
          "05 83 01 C1 31", "05 03 00 00 00 01 85 8E"}) {
        auto b = Hex(f);
        uint16_t crc = Crc16Modbus(std::span(b).first(b.size() - 2));
        EXPECT_EQ(crc & 0xFF, b[b.size() - 2]) << f;
        EXPECT_EQ(crc >> 8, b[b.size() - 1]) << f;
    }
}

TEST(QuilinkCheck, WholeFrameSumsToZero) {
    auto f = Hex("A5 01 C8 00 00 00 00 00 00");
    EXPECT_EQ(QuilinkCheck(f), 0x92);
    f.push_back(0x92);
    EXPECT_EQ(QuilinkCheck(f), 0);
}
