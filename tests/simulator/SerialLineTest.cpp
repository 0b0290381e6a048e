/*
 * Checks when a serial line set up by a terminal can carry a module's bytes, and how long a number
 * of bytes takes on the wire. The first part is a table: each row pairs module settings with line
 * flags and the expected verdict, and runs as a test of its own. The second part checks plain
 * arithmetic.
 */
#include "model/SerialLine.h"

#include <gtest/gtest.h>

using namespace qxproto;
using namespace qxsim;

namespace {

struct LineCase {
    const char* name;
    CommSettings module;
    LineFlags line;
    // True when the terminal reports the parity enable bit as it was set, so the flags are taken
    // literally. When false, a cleared enable bit proves nothing: the same 19200 Bd flags without
    // parity, odd or second stop bit then match an even module.
    bool keepsParity;
    bool carries;
};

// Parity has a default here because Quilink lines run without a parity bit whatever the register
// says; for Modbus each row must name it.
constexpr CommSettings Quilink(uint8_t speedCode, uint8_t parity = ParityEven) {
    return {1, speedCode, parity, ProtocolQuilink};
}
constexpr CommSettings Modbus(uint8_t speedCode, uint8_t parity) {
    return {1, speedCode, parity, ProtocolModbus};
}

// LineFlags: baud, parity enabled, odd, two stop bits.
const LineCase kLines[] = {
    {"QuilinkAtItsSpeed", Quilink(4), {9600, false, false, false}, false, true},
    {"QuilinkOneStepSlower", Quilink(4), {4800, false, false, false}, false, false},
    {"QuilinkAtTheTerminalDefault", Quilink(4), {38400, false, false, false}, false, false},
    {"QuilinkIgnoresTheParityRegister", Quilink(5, ParityOdd), {19200, false, false, false}, true, true},
    {"QuilinkRefusesAParityBit", Quilink(5), {19200, true, false, false}, true, false},
    {"QuilinkRefusesTheOddBitThatSurvived", Quilink(5), {19200, false, true, false}, false, false},
    {"ModbusEvenKept", Modbus(5, ParityEven), {19200, true, false, false}, true, true},
    {"ModbusEvenLineOddModule", Modbus(5, ParityOdd), {19200, true, false, false}, true, false},
    {"ModbusNoneKept", Modbus(5, ParityNone), {19200, false, false, true}, true, true},
    {"ModbusNoneLineEvenModuleKept", Modbus(5, ParityEven), {19200, false, false, true}, true, false},
    // A terminal that drops the enable bit: odd survives, even and none are told by the stop bits.
    {"ModbusEvenDropped", Modbus(5, ParityEven), {19200, false, false, false}, false, true},
    {"ModbusEvenDroppedNoneModule", Modbus(5, ParityNone), {19200, false, false, false}, false, false},
    {"ModbusOddDropped", Modbus(5, ParityOdd), {19200, false, true, false}, false, true},
    {"ModbusOddDroppedEvenModule", Modbus(5, ParityEven), {19200, false, true, false}, false, false},
    {"ModbusNoneDropped", Modbus(5, ParityNone), {19200, false, false, true}, false, true},
    {"ModbusNoneDroppedEvenModule", Modbus(5, ParityEven), {19200, false, false, true}, false, false},
    {"ModbusRightParityWrongSpeed", Modbus(5, ParityEven), {9600, false, false, false}, false, false},
    {"NoSpeedKnown", Modbus(8, ParityNone), {0, false, false, true}, false, false},
};

class SerialLine : public testing::TestWithParam<LineCase> {};

TEST_P(SerialLine, CarriesOnlyTheFormatInForce) {
    const LineCase& c = GetParam();
    EXPECT_EQ(LineCarries(c.module, c.line, c.keepsParity), c.carries);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Lines, SerialLine, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// Times are rounded up to whole microseconds: 308 bits at 9600 Bd take 32083.3, which gives 32084.
// Quilink bytes count 10 bits, Modbus bytes 11.
TEST(SerialLineWire, TimeOfAFrame) {
    using std::chrono::microseconds;
    // 10-byte Quilink-2 request and 9-byte reply at 9600 Bd: 190 bits.
    EXPECT_EQ(WireTime(19, ProtocolQuilink, 9600), microseconds(19792));
    // Modbus request and reply, 14 bytes each of 11 bits, at 9600 Bd: 308 bits.
    EXPECT_EQ(WireTime(28, ProtocolModbus, 9600), microseconds(32084));
    EXPECT_EQ(WireTime(1, ProtocolModbus, 115200), microseconds(96));
    // An unknown speed gives no time instead of a division by zero.
    EXPECT_EQ(WireTime(10, ProtocolQuilink, 0), microseconds(0));
}

} // namespace
