/*
 * Checks the simulated module by sending it requests and reading its replies, without any
 * transport. Each request carries its own time, so inputs and counters that change with time are
 * tested without waiting. The Module fixture gives each test a fresh model and small helpers that
 * build the five data bytes and take a reply apart. The tests cover identification, registers,
 * restart, inputs, counters and the status register.
 */
#include "model/ModuleModel.h"

#include <gtest/gtest.h>

using namespace qxproto;
using namespace qxsim;
using namespace std::chrono_literals;

namespace {

// The model starts at this instant, and later times are written as offsets from it.
const Clock::time_point T0 = Clock::time_point{} + 1h;

class Module : public testing::Test {
  protected:
    ModuleModel m{Model::QX7146C, "1.03", CommSettings{}, T0};

    // Unless a time is given the request runs at T0, so no time has passed for the model.
    Reply Run(uint8_t cmd, uint8_t param, DataBytes d = {}, Clock::time_point at = T0) {
        return m.Execute(Request{1, cmd, param, d}, at);
    }
    uint32_t Value(const Reply& r) {
        // data[0] repeats the command and the number follows low byte first. The top byte is
        // widened before its shift, because 0x80 or more shifted by 24 would not fit an int.
        return r.data[1] | r.data[2] << 8 | r.data[3] << 16 | static_cast<uint32_t>(r.data[4]) << 24;
    }
    // The reverse of Value: 0x80000001 becomes 0, 01, 00, 00, 80.
    static DataBytes Le(uint32_t v) {
        return {0, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)};
    }
    Reply ReadReg(uint8_t reg) { return Run(CmdReadRegister, 0, {0, reg, reg, 0, 0}); }
    // Register number and value are each sent twice, and the model refuses a pair that differs.
    Reply WriteReg(uint8_t reg, uint8_t v) { return Run(CmdWriteRegister, 0, {0, reg, reg, v, v}); }
    Reply Counter(int n, Clock::time_point at) {
        // Counters 0 to 31 are items 80 to 111.
        return Run(CmdReadItem, static_cast<uint8_t>(80 + n), {}, at);
    }
};

// Skips the repeated command, which leaves four characters.
std::string Text(const Reply& r) {
    return {r.data.begin() + 1, r.data.end()};
}

} // namespace

class Identification
    : public testing::TestWithParam<std::tuple<Model, const char*, const char*, const char*>> {};

TEST_P(Identification, ThreeParts) {
    auto [model, high, low, version] = GetParam();
    ModuleModel m(model, std::string(ModelDefaultVersion(model)), {}, T0);
    // Four characters fit a reply, so the name takes two parts, QX-7 and 146C, and the version a
    // third. Part 3 does not exist.
    auto part = [&](uint8_t p) { return m.Execute({1, CmdReadIdentification, p, {}}, T0); };
    EXPECT_EQ(Text(part(0)), high);
    EXPECT_EQ(Text(part(1)), low);
    EXPECT_EQ(Text(part(2)), version);
    EXPECT_EQ(part(3).status, MsUnknownItem);
}

INSTANTIATE_TEST_SUITE_P(Models, Identification,
                         testing::Values(std::tuple(Model::QX7140C, "QX-7", "140C", "1.01"),
                                         std::tuple(Model::QX7145C, "QX-7", "145C", "1.02"),
                                         std::tuple(Model::QX7146C, "QX-7", "146C", "1.03")));

TEST_F(Module, RepliesEchoCommandAndZeroDataOnError) {
    Reply ok = ReadReg(RegAddress);
    EXPECT_EQ(ok.status, MsOk);
    EXPECT_EQ(ok.data, (DataBytes{CmdReadRegister, 63, 63, 1, 1}));
    // An error reply repeats the command but none of the data sent with it.
    Reply bad = Run(55, 0, {1, 2, 3, 4, 5});
    EXPECT_EQ(bad.status, MsUnknownCommand);
    EXPECT_EQ(bad.data, (DataBytes{55, 0, 0, 0, 0}));
}

struct RegisterCase {
    uint8_t reg;
    uint8_t value;
    uint8_t status;
};

class RegisterWrite : public Module, public testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterWrite, RangeAndReadBack) {
    const auto c = GetParam();
    // Read first, so that a refused write can be shown to have changed nothing, whatever the
    // register held.
    const Reply before = ReadReg(c.reg);
    EXPECT_EQ(WriteReg(c.reg, c.value).status, c.status);
    const Reply after = ReadReg(c.reg);
    if (c.status == MsOk)
        EXPECT_EQ(after.data[3], c.value);
    else
        EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Table, RegisterWrite,
                         testing::Values(RegisterCase{63, 0, MsOk}, RegisterCase{63, 255, MsOk},
                                         RegisterCase{62, 0, MsOk}, RegisterCase{62, 8, MsOk},
                                         RegisterCase{62, 9, MsValueOutOfRange}, RegisterCase{60, 2, MsOk},
                                         RegisterCase{60, 3, MsValueOutOfRange}, RegisterCase{59, 1, MsOk},
                                         RegisterCase{59, 2, MsValueOutOfRange}, RegisterCase{33, 0xAA, MsOk},
                                         RegisterCase{42, 0xFF, MsOk}, RegisterCase{34, 1, MsUnknownItem},
                                         RegisterCase{64, 1, MsUnknownItem},
                                         RegisterCase{0, 0, MsUnknownItem}));

TEST_F(Module, RegisterNumberAndValueMustBeRepeated) {
    // A differing number pair is an unknown item, a differing value pair is out of range; the last
    // line shows that neither half of 7, 8 was stored.
    EXPECT_EQ(Run(CmdReadRegister, 0, {0, 63, 62, 0, 0}).status, MsUnknownItem);
    EXPECT_EQ(Run(CmdWriteRegister, 0, {0, 63, 63, 7, 8}).status, MsValueOutOfRange);
    EXPECT_EQ(ReadReg(RegAddress).data[3], 1);
}

TEST_F(Module, CommunicationSettingsTakeEffectAtRestart) {
    ASSERT_EQ(WriteReg(RegAddress, 7).status, MsOk);
    ASSERT_EQ(WriteReg(RegSpeed, 8).status, MsOk);
    ASSERT_EQ(WriteReg(RegParity, 2).status, MsOk);
    ASSERT_EQ(WriteReg(RegProtocol, 1).status, MsOk);
    // Registers hold the new values at once and read them back, while the settings in force stay
    // as they were. The master can so change all four before the link switches.
    EXPECT_EQ(m.InForce(), CommSettings{});
    EXPECT_EQ(ReadReg(RegAddress).data[3], 7);

    // The last byte is 0x55 where the pattern has 0x54. Neither this nor all zeros may apply the
    // settings or set StatusRST.
    EXPECT_EQ(Run(CmdWriteItem, ItemRestart, {0x52, 0x45, 0x53, 0x45, 0x55}).status, MsBadRestartPattern);
    EXPECT_EQ(Run(CmdWriteItem, ItemRestart, {}).status, MsBadRestartPattern);
    EXPECT_EQ(m.InForce(), CommSettings{});
    EXPECT_EQ(m.Status() & StatusRST, 0u);

    EXPECT_EQ(Run(CmdWriteItem, ItemRestart, RestartPattern).status, MsOk);
    EXPECT_EQ(m.InForce(), (CommSettings{7, 8, 2, 1}));
    EXPECT_NE(m.Status() & StatusRST, 0u);
    EXPECT_EQ(Run(CmdReadItem, ItemRestart).status, MsWriteOnly);
}

TEST_F(Module, InputsAreRawXorNegation) {
    m.SetRawInputs(0x0000000F);
    ASSERT_EQ(WriteReg(RegDinNegation0, 0x03).status, MsOk);
    ASSERT_EQ(WriteReg(RegDinNegation3, 0x80).status, MsOk);
    // 0x0F with its two low bits flipped gives 0x0C, and 0x80 in negation register 3 flips bit 31.
    EXPECT_EQ(Value(Run(CmdReadItem, ItemInputs)), 0x8000000Cu);
    EXPECT_EQ(Run(CmdWriteItem, ItemInputs, Le(0)).status, MsReadOnly);
}

TEST_F(Module, WalkingInputBit) {
    // Until raw inputs are set, one bit is on and moves up every 500 ms: 999 ms is still step 1,
    // step 31 reaches the top bit, and step 32 starts over.
    EXPECT_EQ(Value(Run(CmdReadItem, ItemInputs, {}, T0)), 1u);
    EXPECT_EQ(Value(Run(CmdReadItem, ItemInputs, {}, T0 + 999ms)), 2u);
    EXPECT_EQ(Value(Run(CmdReadItem, ItemInputs, {}, T0 + 31 * 500ms)), 0x80000000u);
    EXPECT_EQ(Value(Run(CmdReadItem, ItemInputs, {}, T0 + 32 * 500ms)), 1u);
    m.SetRawInputs(0x5);
    // Setting the inputs ends the walk; at 40 s, step 80 would show bit 16.
    EXPECT_EQ(Value(Run(CmdReadItem, ItemInputs, {}, T0 + 40s)), 5u);
}

TEST_F(Module, CountersRunPresetAndClear) {
    ASSERT_EQ(Run(CmdWriteItem, ItemCounterRun, Le(0x80000001u)).status, MsOk);
    EXPECT_EQ(Value(Run(CmdReadItem, ItemCounterRun)), 0x80000001u);
    // The values fit steps of 100 ms, at which CNT0 gains 1 and CNT31 gains 32. After 250 ms two
    // steps have passed, giving 2 and 64; CNT1 is not running.
    EXPECT_EQ(Value(Counter(0, T0 + 250ms)), 2u);
    EXPECT_EQ(Value(Counter(31, T0 + 250ms)), 64u);
    EXPECT_EQ(Value(Counter(1, T0 + 250ms)), 0u);

    // Preset a running counter close to the top: it wraps.
    ASSERT_EQ(Run(CmdWriteItem, ItemCounterFirst + 31, Le(0xFFFFFFF0u), T0 + 250ms).status, MsOk);
    // The preset does not restart the step: the next one comes at 300 ms, and 0xFFFFFFF0 + 32
    // wraps to 0x10.
    EXPECT_EQ(Value(Counter(31, T0 + 300ms)), 0x10u);

    // Stop CNT31: it keeps its value while CNT0 goes on.
    ASSERT_EQ(Run(CmdWriteItem, ItemCounterRun, Le(0x1), T0 + 300ms).status, MsOk);
    EXPECT_EQ(Value(Counter(31, T0 + 1s)), 0x10u);
    EXPECT_EQ(Value(Counter(0, T0 + 1s)), 10u);

    // Clear only CNT0.
    ASSERT_EQ(Run(CmdWriteItem, ItemCounterClear, Le(0x1), T0 + 1s).status, MsOk);
    EXPECT_EQ(Value(Counter(0, T0 + 1s)), 0u);
    EXPECT_EQ(Value(Counter(31, T0 + 1s)), 0x10u);
    EXPECT_EQ(Run(CmdReadItem, ItemCounterClear).status, MsWriteOnly);
}

TEST(ModuleWithoutCounters, RejectsCounterItems) {
    ModuleModel m(Model::QX7140C, "1.01", {}, T0);
    // The list takes its type from its elements, so the literals must be uint8_t like the
    // constants. The items cover the first and last counter and both masks.
    for (uint8_t item : {uint8_t{80}, uint8_t{111}, ItemCounterRun, ItemCounterClear}) {
        // Printed as int, since a uint8_t would appear as a character.
        EXPECT_EQ(m.Execute({1, CmdReadItem, item, {}}, T0).status, MsUnknownItem) << int(item);
        EXPECT_EQ(m.Execute({1, CmdWriteItem, item, {}}, T0).status, MsUnknownItem) << int(item);
    }
    EXPECT_EQ(m.Execute({1, CmdReadItem, ItemInputs, {}}, T0).status, MsOk);
}

TEST_F(Module, StatusRegister) {
    EXPECT_EQ(Value(Run(CmdReadStatus, 0)), StatusPWR);
    m.SetStatusBits(StatusERR24);
    ASSERT_EQ(Run(CmdWriteItem, ItemRestart, RestartPattern).status, MsOk);
    // SetStatusBits adds to what is set, and a restart keeps the bits already there. Clearing
    // removes all of them, the initial StatusPWR included.
    EXPECT_EQ(Value(Run(CmdReadStatus, 0)), StatusPWR | StatusRST | StatusERR24);
    EXPECT_EQ(Run(CmdClearStatus, 0).status, MsOk);
    EXPECT_EQ(Value(Run(CmdReadStatus, 0)), 0u);
}
