/*
 * Feeds raw request bytes to a ModuleModel through the answering functions for Quilink frames, UDP
 * datagrams and Modbus frames, and compares each reply byte for byte or expects none. Every test
 * builds its own model, whose settings decide the address and protocol it answers to. An empty
 * result stands for silence.
 */
#include "model/Responder.h"
#include "Hex.h"

#include "qxproto/ModbusRtu.h"
#include "qxproto/Quilink.h"

#include <gtest/gtest.h>

using namespace qxproto;
using namespace qxsim;
using namespace std::chrono_literals;

namespace {

const Clock::time_point T0 = Clock::time_point{} + 1h;

CommSettings Settings(uint8_t address, uint8_t protocol) {
    CommSettings s;
    s.address = address;
    s.protocol = protocol;
    return s;
}

} // namespace

TEST(QuilinkResponder, AnswersItsOwnAddressOnly) {
    ModuleModel m(Model::QX7146C, "1.03", Settings(1, ProtocolQuilink), T0);
    // The check byte brings the sum of the whole frame to 0 modulo 256: A5 + 01 + C8 + 92 = 200
    // hex.
    EXPECT_EQ(AnswerQuilinkFrame(m, Hex("A5 01 C8 00 00 00 00 00 00 92"), T0),
              Hex("5A 01 00 C8 51 58 2D 37 D0"));
    // A datagram is a two-byte id, here 12 34, followed by the frame; the reply carries the same
    // id in front.
    EXPECT_EQ(AnswerUdpDatagram(m, Hex("12 34 A5 01 C8 00 00 00 00 00 00 92"), T0),
              Hex("12 34 5A 01 00 C8 51 58 2D 37 D0"));

    // Another address, a bad check byte, a truncated datagram, a Modbus frame: silence.
    EXPECT_FALSE(AnswerQuilinkFrame(m, Hex("A5 05 66 00 00 3F 3F 00 00 72"), T0));
    EXPECT_FALSE(AnswerQuilinkFrame(m, Hex("A5 01 C8 00 00 00 00 00 00 93"), T0));
    EXPECT_FALSE(AnswerUdpDatagram(m, Hex("12 A5 01 C8 00 00 00 00 00 00 92"), T0));
    EXPECT_FALSE(AnswerModbusFrame(m, Hex("01 45 00 08 01 64 00 00 00 00 00 00 5E 06"), T0));
}

TEST(QuilinkResponder, RestartIntoModbus) {
    ModuleModel m(Model::QX7146C, "1.03", Settings(1, ProtocolQuilink), T0);
    // Register and value are each sent twice, in D2, D3 and D4, D5. Both writes below still go to
    // address 1 in Quilink framing, since new settings wait for the restart.
    auto write = [&](uint8_t reg, uint8_t v) {
        return AnswerQuilinkFrame(m, quilink::EncodeRequest({1, CmdWriteRegister, 0, {0, reg, reg, v, v}}),
                                  T0);
    };
    ASSERT_TRUE(write(RegAddress, 5));
    ASSERT_TRUE(write(RegProtocol, ProtocolModbus));
    // The restart is answered with the old address and protocol.
    EXPECT_EQ(AnswerQuilinkFrame(m, Hex("A5 01 01 FF 52 45 53 45 54 D7"), T0),
              Hex("5A 01 00 01 00 00 00 00 A4"));
    EXPECT_FALSE(AnswerQuilinkFrame(m, Hex("A5 01 C8 00 00 00 00 00 00 92"), T0));
    EXPECT_FALSE(AnswerUdpDatagram(m, Hex("12 34 A5 01 C8 00 00 00 00 00 00 92"), T0));
    EXPECT_EQ(AnswerModbusFrame(m, Hex("05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E2"), T0),
              Hex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF"));
}

TEST(ModbusResponder, ExceptionsAndSilence) {
    ModuleModel m(Model::QX7146C, "1.03", Settings(5, ProtocolModbus), T0);
    // An exception reply sets the top bit of the function code and adds a reason: 03 becomes 83,
    // 45 becomes C5. Damaged frames and those for another module must get no reply at all.
    const std::pair<const char*, std::optional<const char*>> cases[] = {
        {"05 03 00 00 00 01 85 8E", "05 83 01 C1 31"},                      // other function
        {"05 45 00 09 05 00 40 00 00 00 00 00 00 AC 66", "05 C5 03 72 90"}, // count 9
        {"05 45 00 08 06 00 40 00 00 00 00 00 C5 29", "05 C5 03 72 90"},    // inner address
        {"05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E3", std::nullopt},        // bad CRC
        {"01 45 00 08 01 64 00 00 00 00 00 00 5E 06", std::nullopt},        // other module
        {"05 45 00 08 05", std::nullopt},                                   // fragment
    };
    for (const auto& [request, reply] : cases) {
        auto got = AnswerModbusFrame(m, Hex(request), T0);
        if (reply)
            EXPECT_EQ(got, Hex(*reply)) << request;
        else
            EXPECT_FALSE(got) << request;
    }
}

TEST(ModbusResponder, RejectedCommandIsANormalReply) {
    ModuleModel m(Model::QX7146C, "1.03", Settings(5, ProtocolModbus), T0);
    auto got = AnswerModbusFrame(m, modbus::EncodeRequest({5, CmdWriteItem, ItemInputs, {}}), T0);
    // A refusal by the module travels as the status of an ordinary reply, so decoding gives Ok and
    // the first data byte names the refused command.
    ASSERT_TRUE(got);
    modbus::ReplyFrame rep;
    uint8_t ex = 0;
    ASSERT_EQ(modbus::DecodeReply(*got, rep, ex), DecodeStatus::Ok);
    EXPECT_EQ(rep, (modbus::ReplyFrame{5, MsReadOnly, ItemInputs, {CmdWriteItem, 0, 0, 0, 0}}));
}

TEST(ModbusResponder, BroadcastIsCarriedOutSilently) {
    ModuleModel m(Model::QX7146C, "1.03", Settings(5, ProtocolModbus), T0);
    EXPECT_FALSE(AnswerModbusFrame(m, Hex("00 45 00 08 00 67 00 00 21 21 55 55 F4 50"), T0));
    // A broadcast leaves no reply to check, so the register is read back without framing: 33 is 21
    // hex, the register written, and its value comes in the fourth data byte.
    auto read = m.Execute({5, CmdReadRegister, 0, {0, 33, 33, 0, 0}}, T0);
    EXPECT_EQ(read.data[3], 0x55);
}
