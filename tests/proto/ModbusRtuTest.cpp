/*
 * Checks the Modbus RTU codec against fixed byte strings. Good frames run through both the encoder
 * and the decoder, each compared with the written bytes, so a mistake made alike in both cannot
 * hide in a round trip. Bad frames come from tables of Reject rows that drive the parameterised
 * tests; header errors that need a matching CRC are built with WithCrc. The last test pins the
 * silence between frames in microseconds.
 */
#include "qxproto/ModbusRtu.h"
#include "Hex.h"
#include "qxproto/Checksum.h"
#include "qxproto/QxModule.h"

#include <gtest/gtest.h>

using namespace qxproto;

TEST(ModbusRequest, EncodesAndDecodesTheDocumentedBytes) {
    // A request takes 14 bytes: address, function 0x45, a two-byte count of 8, then the address
    // again, command, parameter and five data bytes, and the CRC. In the first row 05 45 00 08 is
    // the header and 05 66 00 00 3F 3F 00 00 are the eight counted bytes.
    const std::pair<Request, const char*> cases[] = {
        {{5, CmdReadRegister, 0, {0, 63, 63, 0, 0}}, "05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E2"},
        {{1, CmdReadStatus, 0, {0, 0, 0, 0, 0}}, "01 45 00 08 01 64 00 00 00 00 00 00 5E 06"},
        {{1, CmdWriteItem, 89, {0, 1, 2, 0, 0}}, "01 45 00 08 01 01 59 00 01 02 00 00 C7 F5"},
        {{0, CmdWriteRegister, 0, {0, 33, 33, 0x55, 0x55}}, "00 45 00 08 00 67 00 00 21 21 55 55 F4 50"},
    };
    for (const auto& [req, bytes] : cases) {
        EXPECT_EQ(Bytes(modbus::EncodeRequest(req)), Hex(bytes));
        Request back;
        // ASSERT leaves the test at once, so back is not compared after a failed decode; the
        // streamed bytes name the row.
        ASSERT_EQ(modbus::DecodeRequest(Hex(bytes), back), DecodeStatus::Ok) << bytes;
        EXPECT_EQ(back, req);
    }
}

TEST(ModbusReply, EncodesAndDecodesTheDocumentedBytes) {
    // Same 14-byte layout as a request, but the counted part holds the address, two further header
    // bytes and five data bytes, the first of which is 102 = 0x66, the command being answered.
    const std::pair<modbus::ReplyFrame, const char*> cases[] = {
        {{5, 0, 0, {102, 63, 63, 5, 5}}, "05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF"},
        {{1, 0, 0, {100, 0x10, 0, 0, 0}}, "01 45 00 08 01 00 00 64 10 00 00 00 0E C8"},
    };
    for (const auto& [rep, bytes] : cases) {
        EXPECT_EQ(Bytes(modbus::EncodeReply(rep)), Hex(bytes));
        modbus::ReplyFrame back;
        uint8_t ex = 0;
        ASSERT_EQ(modbus::DecodeReply(Hex(bytes), back, ex), DecodeStatus::Ok) << bytes;
        EXPECT_EQ(back, rep);
    }
}

TEST(ModbusReply, ExceptionIsRecognised) {
    // An exception takes five bytes: address, function with its top bit set, code, CRC. 0x45 |
    // 0x80 gives C5, and function 3 in the next check gives 83.
    EXPECT_EQ(Bytes(modbus::EncodeException(5, modbus::Function, modbus::ExIllegalDataValue)),
              Hex("05 C5 03 72 90"));
    EXPECT_EQ(Bytes(modbus::EncodeException(5, 3, modbus::ExIllegalFunction)), Hex("05 83 01 C1 31"));
    modbus::ReplyFrame out;
    uint8_t code = 0;
    // Exception is a status of its own, apart from Ok, and still fills in the address and the
    // code.
    ASSERT_EQ(modbus::DecodeReply(Hex("05 C5 03 72 90"), out, code), DecodeStatus::Exception);
    EXPECT_EQ(out.address, 5);
    EXPECT_EQ(code, 3);
}

namespace {

// The unnamed namespace keeps this type apart from the Reject of the Quilink tests when both are
// linked into one program.
struct Reject {
    const char* name;
    const char* bytes;
    DecodeStatus expected;
};

// Length is judged before content: Count9 is 15 bytes long and gives TooLong, and the eight-byte
// Function3 frame gives TooShort, not BadFunction. CrcBytesSwapped pins the byte order of the CRC.
const Reject kBadRequests[] = {
    {"Empty", "", DecodeStatus::TooShort},
    {"OneShort", "05 45 00 08 05 66 00 00 3F 3F 00 00 B1", DecodeStatus::TooShort},
    {"OneLong", "05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E2 00", DecodeStatus::TooLong},
    {"CrcBytesSwapped", "05 45 00 08 05 66 00 00 3F 3F 00 00 E2 B1", DecodeStatus::BadCheck},
    {"FlippedDataBit", "05 45 00 08 05 66 00 00 3F 3E 00 00 B1 E2", DecodeStatus::BadCheck},
    {"Count9", "05 45 00 09 05 00 40 00 00 00 00 00 00 AC 66", DecodeStatus::TooLong},
    {"InnerAddress", "05 45 00 08 06 00 40 00 00 00 00 00 C5 29", DecodeStatus::AddressMismatch},
    {"Function3", "05 03 00 00 00 01 85 8E", DecodeStatus::TooShort},
};
// Replies have two valid lengths, 14 bytes and 5 for an exception. The short form is tied to C5: a
// frame starting 05 83 is measured as a normal reply and is TooShort.
const Reject kBadReplies[] = {
    {"OneShort", "05 45 00 08 05 00 00 66 3F 3F 05 05 7C", DecodeStatus::TooShort},
    {"BadCrc", "05 45 00 08 05 00 00 66 3F 3F 05 05 7C BE", DecodeStatus::BadCheck},
    {"ExceptionBadCrc", "05 C5 03 72 91", DecodeStatus::BadCheck},
    {"ExceptionShort", "05 C5 03 72", DecodeStatus::TooShort},
    {"ExceptionLong", "05 C5 03 72 90 00", DecodeStatus::TooLong},
    {"OtherFunctionException", "05 83 01 C1 31", DecodeStatus::TooShort},
};

class ModbusRejectRequest : public testing::TestWithParam<Reject> {};
class ModbusRejectReply : public testing::TestWithParam<Reject> {};
// GoogleTest accepts letters, digits and underscores in these names, and they must be unique
// within a suite.
auto CaseName = [](const auto& info) { return std::string(info.param.name); };

// A frame with a right CRC and a fault only in its header must still be refused.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> body) {
    // The CRC goes on the wire low byte first, unlike the count in the header, which is high byte
    // first.
    uint16_t crc = Crc16Modbus(body);
    body.push_back(static_cast<uint8_t>(crc));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

} // namespace

TEST_P(ModbusRejectRequest, Refused) {
    // The nines differ from what the frames hold, so a decoder that wrote fields before refusing
    // would show up in the comparison with before.
    Request out{9, 9, 9, {9, 9, 9, 9, 9}};
    const Request before = out;
    EXPECT_EQ(modbus::DecodeRequest(Hex(GetParam().bytes), out), GetParam().expected);
    EXPECT_EQ(out, before);
}
TEST_P(ModbusRejectReply, Refused) {
    modbus::ReplyFrame out;
    uint8_t code = 0;
    EXPECT_EQ(modbus::DecodeReply(Hex(GetParam().bytes), out, code), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Bad, ModbusRejectRequest, testing::ValuesIn(kBadRequests), CaseName);
INSTANTIATE_TEST_SUITE_P(Bad, ModbusRejectReply, testing::ValuesIn(kBadReplies), CaseName);

TEST(ModbusDecode, HeaderFaultsBehindAGoodCrc) {
    Request out;
    // One header field is off in each frame: function 46, count 0x0108, count 7, and below a reply
    // with 04 inside and 05 outside. The length stays at 14 bytes, so it cannot be the cause.
    EXPECT_EQ(modbus::DecodeRequest(WithCrc(Hex("05 46 00 08 05 00 40 00 00 00 00 00")), out),
              DecodeStatus::BadFunction);
    EXPECT_EQ(modbus::DecodeRequest(WithCrc(Hex("05 45 01 08 05 00 40 00 00 00 00 00")), out),
              DecodeStatus::BadCount);
    EXPECT_EQ(modbus::DecodeRequest(WithCrc(Hex("05 45 00 07 05 00 40 00 00 00 00 00")), out),
              DecodeStatus::BadCount);
    modbus::ReplyFrame rep;
    uint8_t code = 0;
    EXPECT_EQ(modbus::DecodeReply(WithCrc(Hex("05 45 00 08 04 00 00 66 3F 3F 05 05")), rep, code),
              DecodeStatus::AddressMismatch);
}

TEST(ModbusTiming, InterFrameSilence) {
    // The result is rounded up, so the pause is not shorter than 3.5 characters: 38.5 / 9600 s is
    // 4010.4 us and gives 4011.
    EXPECT_EQ(modbus::InterFrameSilenceUs(9600), 4011u); // 3.5 * 11 bits / 9600 Bd
    EXPECT_EQ(modbus::InterFrameSilenceUs(600), 64167u);
    EXPECT_EQ(modbus::InterFrameSilenceUs(19200), 2006u);
    EXPECT_EQ(modbus::InterFrameSilenceUs(38400), 1750u); // fixed above 19200 Bd
    EXPECT_EQ(modbus::InterFrameSilenceUs(115200), 1750u);
}
