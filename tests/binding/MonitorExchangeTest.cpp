// The monitors' exchanges and the counter tick, driven without a window through the scriptable
// test driver libraries.
#include "ScriptedModule.h"
#include "TestDriverControl.h"

#include "drivers/Kdrv410.h"
#include "drivers/MonitorExchange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using testutil::Req;
using testutil::Request;

namespace {

// Item number of CNT0. Counter n is read and preset at item 80 + n, so CNT31 sits at 111, right
// below the run mask at 112 and the clear mask at 113.
constexpr int kCounterRead = 80;

class RecordingHost : public CounterHost {
  public:
    std::vector<std::string> texts;
    std::vector<unsigned> pauses;
    std::vector<std::optional<bool>> startStop;
    int messageRuns = 0;
    int stopBeforeRead = -1; // LetMessagesRun says stop before this read (0 = before CNT0)
    bool stopAfterReads = false;
    std::function<void()> whileMessagesRun;

    void ShowStatus(const std::string& text) override { texts.push_back(text); }
    bool LetMessagesRun() override {
        if (whileMessagesRun)
            whileMessagesRun();
        // The count is compared before it goes up, so stopBeforeRead = 5 refuses the sixth call,
        // after CNT0 to CNT4 have been read, and -1 matches no call. The count runs on from tick
        // to tick unless a test resets it.
        return messageRuns++ != stopBeforeRead;
    }
    void ShowStartStop(bool stopShown) override { startStop.push_back(stopShown); }
    void ShowCounter(int, uint32_t) override {}
    bool StopRequested() override { return stopAfterReads; }
    void Pause(unsigned ms) override { pauses.push_back(ms); }
};

// The expected reads for counters from up to but not including to, in ascending order; by default
// the full round that ends a tick without failure or stop.
std::vector<Request> CounterReads(int from = 0, int to = kCounterCount) {
    std::vector<Request> v;
    for (int n = from; n < to; ++n)
        v.push_back(Req(ReadItem, kCounterRead + n));
    return v;
}

std::vector<Request> Join(std::vector<Request> a, const std::vector<Request>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Opens the test driver as interface kind 0 with a scripted module behind it. tick and host live
// as long as the test, so a second Tick() continues from the run mask, selection and requests that
// the first left.
class MonitorExchangeTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR); }
    void SetUp() override {
        testdrv::Reset();
        // When opening fails, the assertion leaves SetUp before Connected is set and the module
        // exists, and gtest skips the test body but still runs TearDown.
        ASSERT_EQ(DriverInit(0, data.DriverHandle, TDriverParams{}), 0);
        data.InterfaceKind = 0;
        data.Connected = true;
        module.emplace();
    }
    void TearDown() override {
        module.reset();
        DriverDone(0, data.DriverHandle);
    }
    TickResult Tick() { return RunCounterTick(&data, 7, tick, host); }

    TData data;
    CounterTick tick;
    RecordingHost host;
    // Optional so that emplace() can replace the module within a test, which drops its log, its
    // replies and its scripted failures.
    std::optional<testutil::ScriptedModule> module;
};

// --- the preset text ----------------------------------------------------------------------------

struct PresetCase {
    const char* text;
    std::optional<uint32_t> value;
};

class PresetParseTest : public testing::TestWithParam<PresetCase> {};

TEST_P(PresetParseTest, GivesLow32BitsOrNothing) {
    EXPECT_EQ(ParsePresetValue(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// The text is read as a signed 64-bit number, decimal or hexadecimal after 0x, and the low 32 bits
// are kept: 4294967297 is 2^32 + 1 and gives 1. Numbers outside the signed 64-bit range are
// refused, not wrapped, so 9223372036854775807 passes and one more does not.
INSTANTIATE_TEST_SUITE_P(Texts, PresetParseTest,
                         testing::Values(PresetCase{"0", 0u}, PresetCase{"123", 123u},
                                         PresetCase{"-1", 0xFFFFFFFFu}, PresetCase{"+7", 7u},
                                         PresetCase{"4294967295", 0xFFFFFFFFu}, PresetCase{"4294967296", 0u},
                                         PresetCase{"4294967297", 1u}, PresetCase{"  42\t", 42u},
                                         PresetCase{"9223372036854775807", 0xFFFFFFFFu},
                                         PresetCase{"-9223372036854775808", 0u}, PresetCase{"0x1F", 31u},
                                         PresetCase{"0XffFFffFF", 0xFFFFFFFFu},
                                         PresetCase{"-0x1", 0xFFFFFFFFu}, PresetCase{" 0x100000000 ", 0u},
                                         // rejected
                                         PresetCase{"", std::nullopt}, PresetCase{"   ", std::nullopt},
                                         PresetCase{"abc", std::nullopt}, PresetCase{"12a", std::nullopt},
                                         PresetCase{"1 2", std::nullopt}, PresetCase{"-", std::nullopt},
                                         PresetCase{"--1", std::nullopt}, PresetCase{"+-1", std::nullopt},
                                         PresetCase{"0x", std::nullopt}, PresetCase{"0x-1", std::nullopt},
                                         PresetCase{"0xG", std::nullopt}, PresetCase{"$FF", std::nullopt},
                                         PresetCase{"1.5", std::nullopt}, PresetCase{"1e3", std::nullopt},
                                         PresetCase{"9223372036854775808", std::nullopt},
                                         PresetCase{"-9223372036854775809", std::nullopt},
                                         PresetCase{"0x8000000000000000", std::nullopt}));

// --- the requests of one tick -------------------------------------------------------------------

TEST_F(MonitorExchangeTest, FirstTickReadsRunMaskThenCountersWithUnsignedValues) {
    module->SetWord(ReadItem, 112, 1);
    // Reply bytes come lowest first, so {1, 2, 0, 0} is 1 + 2 * 256 = 513. Four bytes of 255 must
    // give 4294967295 and not a negative number.
    module->SetBytes(ReadItem, kCounterRead + 9, {1, 2, 0, 0});
    module->SetBytes(ReadItem, kCounterRead + 31, {255, 255, 255, 255});

    const TickResult r = Tick();

    EXPECT_EQ(module->log, Join({Req(ReadItem, 112)}, CounterReads()));
    EXPECT_EQ(r.outcome, SequenceOutcome::Done);
    EXPECT_EQ(r.read, 32);
    EXPECT_EQ(r.values[9], 513u);
    EXPECT_EQ(r.values[31], 4294967295u);
    EXPECT_TRUE(tick.RunStateKnown);
    EXPECT_TRUE(tick.CntRunning[0]);
    EXPECT_TRUE(tick.StopShown) << "CNT0 is selected and runs";
    EXPECT_EQ(host.texts, std::vector<std::string>{" KSER410 chyba 0"});
    EXPECT_EQ(testdrv::Calls(testdrv::Entry::Send).front().request[0], 7) << "the window's address";

    module->log.clear();
    Tick();
    EXPECT_EQ(module->log, CounterReads()) << "the run mask is read once per opening";
}

struct RequestCase {
    const char* name;
    uint32_t runMask; // reply of the first run-mask read
    int selected;
    int startStopPresses;
    bool clear;
    const char* preset; // nullptr: no preset request
    std::vector<Request> writes;
};

class TickRequestTest : public MonitorExchangeTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(TickRequestTest, ServesRequestsInFixedOrderWithMasks) {
    const RequestCase& c = GetParam();
    module->SetWord(ReadItem, 112, c.runMask);
    // This tick takes in the run mask and is then cut from the log, so that the tick under test
    // starts with the writes and changes bits of a known mask.
    Tick();
    module->log.clear();
    tick.Select(c.selected);
    for (int i = 0; i < c.startStopPresses; ++i)
        tick.PressStartStop();
    tick.ClearRequest = c.clear;
    tick.PresetRequest = c.preset != nullptr;
    tick.PresetText = c.preset ? c.preset : "";

    Tick();

    EXPECT_EQ(module->log, Join(c.writes, CounterReads()));
    EXPECT_FALSE(tick.StartStopRequest || tick.ClearRequest || tick.PresetRequest);
    EXPECT_TRUE(host.pauses.empty());
}

// A write carries a leading 0 and then four bytes, lowest first. Start/stop sends the full run
// mask: 0x00000301 has CNT0, CNT8 and CNT9 running, and stopping CNT8 leaves 0x00000201, bytes 1,
// 2, 0, 0. Two presses cancel each other, yet the unchanged mask is still written. The clear mask
// has just the selected counter's bit: bit 31 is 128 in the last byte. A preset of 513 for CNT9
// writes 1, 2, 0, 0 to item 89.
INSTANTIATE_TEST_SUITE_P(
    Cases, TickRequestTest,
    testing::Values(
        RequestCase{"StartCnt5", 0, 5, 1, false, nullptr, {Req(WriteItem, 112, {0, 32, 0, 0, 0})}},
        RequestCase{
            "StopCnt8KeepsOthers", 0x00000301, 8, 1, false, nullptr, {Req(WriteItem, 112, {0, 1, 2, 0, 0})}},
        RequestCase{"TwoPressesWriteUnchangedMask",
                    0x80000001,
                    0,
                    2,
                    false,
                    nullptr,
                    {Req(WriteItem, 112, {0, 1, 0, 0, 128})}},
        RequestCase{"ClearCnt31", 0, 31, 0, true, nullptr, {Req(WriteItem, 113, {0, 0, 0, 0, 128})}},
        RequestCase{"PresetMinusOne", 0, 3, 0, false, "-1", {Req(WriteItem, 83, {0, 255, 255, 255, 255})}},
        RequestCase{"Preset2Pow32", 0, 3, 0, false, "4294967296", {Req(WriteItem, 83, {0, 0, 0, 0, 0})}},
        RequestCase{"PresetHex", 0, 16, 0, false, " 0x01020304 ", {Req(WriteItem, 96, {0, 4, 3, 2, 1})}},
        RequestCase{"AllThreeInOrder",
                    0,
                    9,
                    1,
                    true,
                    "513",
                    {Req(WriteItem, 112, {0, 0, 2, 0, 0}), Req(WriteItem, 113, {0, 0, 2, 0, 0}),
                     Req(WriteItem, 89, {0, 1, 2, 0, 0})}}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST_F(MonitorExchangeTest, BadPresetSendsNothingShowsErrorAndPausesThenReads) {
    for (const char* text : {"abc", ""}) {
        SCOPED_TRACE(text);
        module->log.clear();
        host.texts.clear();
        host.pauses.clear();
        tick.PresetRequest = true;
        tick.PresetText = text;
        const TickResult r = Tick();
        EXPECT_EQ(r.outcome, SequenceOutcome::Done);
        EXPECT_EQ(module->log.back(), Req(ReadItem, kCounterRead + 31));
        for (const Request& q : module->log)
            EXPECT_NE(q[0], WriteItem);
        EXPECT_EQ(host.texts, (std::vector<std::string>{kPresetErrorText, " KSER410 chyba 0"}));
        EXPECT_EQ(host.pauses, std::vector<unsigned>{1000});
        // messageRuns is not reset between the two rounds: 32 calls after "abc", 64 after the
        // empty text. One call per counter read leaves none for the pause.
        EXPECT_EQ(host.messageRuns, 32 * (text[0] ? 1 : 2)) << "the pause lets no messages run";
    }
}

// --- failures and stops ----------------------------------------------------------------------

struct FailCase {
    const char* name;
    int command, parameter; // the request that fails
    size_t sent;            // requests sent in all
    int read;               // counters read before it
    int requestsLeft;       // requests after the failing one stay for the next tick
};

class TickFailTest : public MonitorExchangeTest, public testing::WithParamInterface<FailCase> {};

TEST_P(TickFailTest, EndsTickWithDriverTextAndTimerOn) {
    const FailCase& c = GetParam();
    // PresetText and the selection keep their defaults. The default text must be one that parses,
    // as the Preset case expects a write to item 80, CNT0's, and no error text.
    tick.PressStartStop();
    tick.ClearRequest = true;
    tick.PresetRequest = true;
    module->Fail(c.command, c.parameter, 50);

    const TickResult r = Tick();

    EXPECT_EQ(r.outcome, SequenceOutcome::Failed);
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.read, c.read);
    // A failed tick asks for the timer again, so that another tick can follow; a stopped one does
    // not, see StopWhileMessagesRunSendsNoFurtherRead.
    EXPECT_TRUE(r.RestartTimer());
    EXPECT_EQ(module->log.size(), c.sent);
    EXPECT_EQ(host.texts, std::vector<std::string>{" KSER410 chyba 50"});
    // The flags add up as 0 or 1 each. The failing request's own flag is already down, and those
    // behind it stay up.
    EXPECT_EQ(tick.StartStopRequest + tick.ClearRequest + tick.PresetRequest, c.requestsLeft)
        << "a failed request is not repeated";
}

// Requests go in the order run mask read, start/stop, clear, preset, then CNT0 upwards. ReadCnt17
// fails at item 97 = 80 + 17: four requests and 18 counter reads make 22 sent, 17 of them counters
// read.
INSTANTIATE_TEST_SUITE_P(Steps, TickFailTest,
                         testing::Values(FailCase{"RunMaskRead", ReadItem, 112, 1, 0, 3},
                                         FailCase{"StartStop", WriteItem, 112, 2, 0, 2},
                                         FailCase{"Clear", WriteItem, 113, 3, 0, 1},
                                         FailCase{"Preset", WriteItem, 80, 4, 0, 0},
                                         FailCase{"ReadCnt17", ReadItem, 97, 22, 17, 0}),
                         [](const testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// A start the module refused must not ride along with the next start of another counter.
TEST_F(MonitorExchangeTest, RefusedStartStopLeavesTheModulesStateForTheNextWrite) {
    for (const bool refusedStop : {false, true}) {
        SCOPED_TRACE(refusedStop ? "refused stop of CNT0" : "refused start of CNT3");
        // Each round needs a run mask not yet read and a module without the last round's failure.
        tick = CounterTick{};
        module.emplace();
        module->SetWord(ReadItem, 112, 0x00000001); // CNT0 runs
        Tick();
        // CNT0 runs, so a press on it asks for a stop; CNT3 stands, so a press asks for a start.
        const int refused = refusedStop ? 0 : 3;
        tick.Select(refused);
        tick.PressStartStop();
        host.startStop.clear();
        module->Fail(WriteItem, 112, 50);

        EXPECT_EQ(Tick().outcome, SequenceOutcome::Failed);
        EXPECT_EQ(tick.CntRunning[refused], refusedStop);
        EXPECT_EQ(tick.StopShown, refusedStop) << "the offer is the module's state again";
        EXPECT_EQ(host.startStop, std::vector<std::optional<bool>>{refusedStop});

        module.emplace(); // takes writes again
        tick.Select(5);
        tick.PressStartStop();
        Tick();
        // 0x21 is bit 0 plus bit 5. A refused start of CNT3 left in the mask would give 0x29, a
        // refused stop of CNT0 0x20. The new module was given no run mask, so CNT0's bit comes
        // from the state kept in tick.
        EXPECT_EQ(module->log.front(), Req(WriteItem, 112, {0, 0x21, 0, 0, 0}))
            << "CNT0 as the module has it, CNT5 new";
    }
}

TEST_F(MonitorExchangeTest, RunMaskReadSetsOfferForSelectedCounter) {
    module->SetWord(ReadItem, 112, 1);
    Tick();
    EXPECT_EQ(host.startStop, std::vector<std::optional<bool>>{true});
    tick.Select(1);
    EXPECT_FALSE(tick.StopShown);
    tick.Select(0);
    EXPECT_TRUE(tick.StopShown);
}

TEST_F(MonitorExchangeTest, FailedRunMaskReadIsTriedAgainNextTick) {
    module->Fail(ReadItem, 112, 50);
    Tick();
    EXPECT_FALSE(tick.RunStateKnown);
    module->log.clear();
    Tick();
    EXPECT_EQ(module->log, std::vector<Request>{Req(ReadItem, 112)});
}

TEST_F(MonitorExchangeTest, StopWhileMessagesRunSendsNoFurtherRead) {
    // 0 has to come first: the opening tick reads the run mask, so its log is not empty when it
    // stops ahead of CNT0. Later the last request is the counter before stopAt, item 110 for 31.
    for (int stopAt : {0, 5, 31}) {
        SCOPED_TRACE(stopAt);
        module->log.clear();
        host.messageRuns = 0;
        host.texts.clear();
        host.stopBeforeRead = stopAt;
        const TickResult r = Tick();
        EXPECT_EQ(r.outcome, SequenceOutcome::Stopped);
        EXPECT_FALSE(r.RestartTimer());
        EXPECT_EQ(r.read, stopAt);
        EXPECT_EQ(module->log.back(),
                  stopAt == 0 ? Req(ReadItem, 112) : Req(ReadItem, kCounterRead + stopAt - 1));
        EXPECT_TRUE(host.texts.empty());
    }
}

TEST_F(MonitorExchangeTest, StopRequestedRightAfterReadEndsTick) {
    // Here LetMessagesRun lets the read go and the stop is noticed when its reply is back, so one
    // counter read is in the log while the count stays 0.
    host.stopAfterReads = true;
    const TickResult r = Tick();
    EXPECT_EQ(r.outcome, SequenceOutcome::Stopped);
    EXPECT_EQ(r.read, 0) << "the value of that read is not shown";
    EXPECT_EQ(module->log, (std::vector<Request>{Req(ReadItem, 112), Req(ReadItem, kCounterRead)}));
}

TEST_F(MonitorExchangeTest, NoConnectionSendsNothing) {
    for (auto [connected, handle] : {std::pair{false, data.DriverHandle}, std::pair{true, 0u}}) {
        // Changes go to a copy, because TearDown still closes the driver with data.DriverHandle.
        TData d = data;
        d.Connected = connected;
        d.DriverHandle = handle;
        host.texts.clear();
        EXPECT_EQ(RunCounterTick(&d, 1, tick, host).outcome, SequenceOutcome::NotConnected);
        EXPECT_TRUE(module->log.empty());
        EXPECT_EQ(host.texts, std::vector<std::string>{kNotConnectedText});
    }
}

// --- the input and status words -------------------------------------------------------------

TEST_F(MonitorExchangeTest, WordsUseTheirCommandsAndPackD2First) {
    module->SetBytes(ReadItem, 64, {1, 2, 3, 128});
    module->SetBytes(ReadStatus, 0, {112, 0, 0, 0});
    const ModuleLink t = TargetOf(data, 3);
    EXPECT_EQ(ReadInputWord(t).value, 0x80030201u);
    EXPECT_EQ(ReadStatusWord(t).value, 112u);
    const WordRead clear = ClearStatusWord(t);
    EXPECT_TRUE(clear.ok());
    EXPECT_EQ(clear.text, "KSER410 chyba 0");
    EXPECT_EQ(module->log,
              (std::vector<Request>{Req(ReadItem, 64), Req(ReadStatus, 0), Req(ClearStatus, 0)}));

    // On failure the value is 0, so a caller has to look at the status to tell this from a word of
    // zeros.
    module->Fail(ReadItem, 64, 7);
    const WordRead failed = ReadInputWord(t);
    EXPECT_EQ(failed.status, 7);
    EXPECT_EQ(failed.value, 0u);
    EXPECT_EQ(failed.text, "KSER410 chyba 7");

    // A library status of 256 is a failure with the program's own code, not a word of zeros.
    module->Fail(ReadStatus, 0, 256);
    const WordRead odd = ReadStatusWord(t);
    EXPECT_FALSE(odd.ok());
    // The low byte of 256 is 0, so a status narrowed to one byte would pass for success.
    EXPECT_EQ(odd.status, 118);
    EXPECT_EQ(odd.text, "neplatný chybový kód knihovny");
}

} // namespace
