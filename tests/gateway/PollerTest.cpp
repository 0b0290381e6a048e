// One line's poller against a module simulated in the scriptable driver library: what a lost frame,
// a module that stops answering, a register that does not take a write and a running counter do to
// the snapshot and to a write's result. Cases no real module can be made to show on demand.
#include "Poller.h"
#include "Log.h"

#include "TestClock.h"
#include "TestDriverControl.h"
#include "drivers/Kdrv410.h"
#include "platform/Codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace trivexd;

// A QX-7146C at address 1 as the poller's exchanges see it.
class FakeModule {
  public:
    std::mutex mutex;
    std::map<int, int> registers;
    uint32_t runMask = 0;
    std::array<uint32_t, 32> counters{};
    int32_t counterDrift = 0; // added to every counter read: a counter that runs on
    bool registersStuck = false;
    int failRegisterWrite = -1; // a register whose write gets no answer
    bool ignoreClear = false;   // counter clears are answered but not carried out
    uint32_t status = 0x10;
    int failInputReads = 0; // the next so many input reads get no answer (-1: all)
    int inputFailure = 50;  // what the driver says of them: 50 no reply, 51 a bad check
    // Every exchange: command, and the item or register.
    std::vector<std::pair<int, int>> log;
    // While closed, the next register write waits in the module until it opens.
    bool gateClosed = false;
    bool inGate = false;
    std::condition_variable gate;

    testdrv::SendReply Answer(const testdrv::Call& c) {
        std::unique_lock lock(mutex);
        const int command = c.request[1], parameter = c.request[2];
        log.emplace_back(command, command == 102 || command == 103 ? c.request[4] : parameter);
        if (command == 103 && gateClosed) {
            inGate = true;
            gate.notify_all();
            gate.wait(lock, [&] { return !gateClosed; });
            inGate = false;
        }
        auto word = [](uint32_t v) {
            return testdrv::QuilinkReply(
                0, {int32_t(v & 0xFF), int32_t(v >> 8 & 0xFF), int32_t(v >> 16 & 0xFF), int32_t(v >> 24)});
        };
        auto written = [&] {
            return uint32_t(c.request[4]) | uint32_t(c.request[5]) << 8 | uint32_t(c.request[6]) << 16 |
                   uint32_t(c.request[7]) << 24;
        };
        if (c.request[0] != 1)
            return testdrv::FailedReply(0, 50);
        switch (command) {
        case 200: {
            const char* parts[] = {"QX-7", "146C", "1.03"};
            const char* p = parts[parameter];
            return testdrv::QuilinkReply(0, {p[0], p[1], p[2], p[3]});
        }
        case 102: {
            const int reg = c.request[4];
            return testdrv::QuilinkReply(0, {reg, reg, registers[reg], 0});
        }
        case 103:
            if (c.request[4] == failRegisterWrite)
                return testdrv::FailedReply(0, 50);
            if (!registersStuck)
                registers[c.request[4]] = c.request[6];
            return testdrv::QuilinkReply(0, {0, 0, 0, 0});
        case 0:
            if (parameter == 64) {
                if (failInputReads != 0) {
                    if (failInputReads > 0)
                        --failInputReads;
                    return testdrv::FailedReply(0, inputFailure);
                }
                return word(0x5);
            }
            if (parameter == 112)
                return word(runMask);
            if (parameter >= 80 && parameter < 112)
                return word(counters[parameter - 80] + uint32_t(counterDrift));
            return testdrv::FailedReply(0, 2);
        case 1:
            if (parameter >= 80 && parameter < 112)
                counters[parameter - 80] = written();
            else if (parameter == 112)
                runMask = written();
            else if (parameter == 113 && !ignoreClear)
                for (int n = 0; n < 32; ++n)
                    if (written() >> n & 1u)
                        counters[static_cast<std::size_t>(n)] = 0;
            return testdrv::QuilinkReply(0, {0, 0, 0, 0});
        case 100:
            return word(status);
        case 101:
            status = 0;
            return testdrv::QuilinkReply(0, {0, 0, 0, 0});
        default:
            return testdrv::FailedReply(0, 1);
        }
    }
};

class PollerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetLogSink([](const std::string&) {});
        DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR);
        testdrv::Reset();
        testdrv::SetSendHandler([this](const testdrv::Call& c) { return module_.Answer(c); });
        config_.lines.push_back(LineConfig{});
        config_.lines[0].name = "l";
        ModuleConfig m;
        m.name = "m";
        m.inputsPeriodMs = 10;
        m.countersPeriodMs = 50;
        m.statusPeriodMs = 20;
        m.offlineRetryMs = 100;
        config_.modules.push_back(m);
    }
    void TearDown() override {
        testdrv::SetSendHandler({});
        SetLogSink({});
    }

    bool Wait(const std::function<bool(const ModuleSnapshot&)>& what, std::chrono::milliseconds wait = 3s) {
        const auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            if (what(snapshots_.Get(0)))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::future<WriteResult> Submit(LinePoller& p, WriteOp op) {
        auto promise = std::make_shared<std::promise<WriteResult>>();
        auto result = promise->get_future();
        p.Submit(WriteRequest{0, {op}, [promise](const WriteResult& r) { promise->set_value(r); }});
        return result;
    }
    WriteResult Write(LinePoller& p, WriteOp op) { return Submit(p, op).get(); }

    // Closes the gate and submits a write that waits in it; the log position once it waits there.
    std::size_t HoldInGate(LinePoller& p, WriteOp op, std::future<WriteResult>& held) {
        {
            std::lock_guard lock(module_.mutex);
            module_.gateClosed = true;
        }
        held = Submit(p, op);
        std::unique_lock lock(module_.mutex);
        module_.gate.wait(lock, [&] { return module_.inGate; });
        return module_.log.size();
    }
    void OpenGate() {
        std::lock_guard lock(module_.mutex);
        module_.gateClosed = false;
        module_.gate.notify_all();
    }
    std::size_t LogSize() {
        std::lock_guard lock(module_.mutex);
        return module_.log.size();
    }
    // The first exchange at or after from; the log's size when there is none.
    std::size_t Find(std::size_t from, std::pair<int, int> exchange) {
        std::lock_guard lock(module_.mutex);
        const auto& log = module_.log;
        return static_cast<std::size_t>(
            std::find(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), exchange) - log.begin());
    }

    FakeModule module_;
    GatewayConfig config_;
    SnapshotStore snapshots_{1};
};

TEST_F(PollerTest, LostFramesKeepTheModuleOnlineUntilThreeInARow) {
    std::atomic<int> wentOffline{0};
    std::atomic<bool> sawError{false};
    snapshots_.AddObserver([&](std::size_t, const ModuleSnapshot& s) {
        if (!s.online && !s.moduleName.empty())
            ++wentOffline;
        if (s.online && s.lastError == 50)
            sawError = true;
    });
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online && s.inputs == 0x5; }));
    {
        std::lock_guard lock(module_.mutex);
        module_.failInputReads = 2;
    }
    ASSERT_TRUE(Wait([&](const ModuleSnapshot&) {
        std::lock_guard lock(module_.mutex);
        return module_.failInputReads == 0;
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(wentOffline, 0);
    EXPECT_TRUE(sawError) << "the lost frames show as the last error meanwhile";
    EXPECT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online && s.lastError == 0; }));
    // The line's figures, the same record in every snapshot of its modules: the lost frames are
    // reply time-outs among the exchanges.
    const std::shared_ptr<const LineHealth> health = snapshots_.Get(0).line;
    ASSERT_TRUE(health);
    EXPECT_EQ(health->name, "l");
    EXPECT_EQ(health->timeouts.load(), 2u);
    EXPECT_GT(health->exchanges.load(), 2u);

    {
        std::lock_guard lock(module_.mutex);
        module_.failInputReads = -1;
    }
    EXPECT_TRUE(Wait([](const ModuleSnapshot& s) { return !s.online && s.lastError == 50; }));
    EXPECT_EQ(wentOffline, 1);
    EXPECT_GE(health->timeouts.load(), 2u + 3u) << "three in a row take it offline";
    const ModuleSnapshot offline = snapshots_.Get(0);
    EXPECT_EQ(offline.inputs, 0x5u) << "the last good values stay";
    {
        std::lock_guard lock(module_.mutex);
        module_.failInputReads = 0;
    }
    EXPECT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online; })) << "back on the next probe";
    p.Stop();
}

// A line that cannot be opened (its serial device is gone) shows the driver's own cause in every
// module's snapshot, the code and its text, which the register map, the API and MQTT take from there:
// when it is missing from the start, and when it disappears under a module that was online.
TEST_F(PollerTest, ALineThatCannotOpenShowsTheDriversCause) {
    constexpr int32_t kNotFound = 5;
    const std::string notFound = "Sériový port nebyl nalezen";
    for (const bool wasOnline : {false, true}) {
        SCOPED_TRACE(wasOnline ? "gone while online" : "gone from the start");
        testdrv::Reset();
        testdrv::SetSendHandler([this](const testdrv::Call& c) { return module_.Answer(c); });
        testdrv::SetErrorText(kNotFound, platform::Utf8ToCp1250(notFound));
        snapshots_.Update(0, [](ModuleSnapshot& s) { s = {}; });
        {
            std::lock_guard lock(module_.mutex);
            module_.failInputReads = 0;
        }
        if (!wasOnline)
            testdrv::SetResult(testdrv::Entry::Init, kNotFound);
        LinePoller p(config_, 0, {0}, snapshots_);
        p.Start();
        if (wasOnline) {
            ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online; }));
            testdrv::SetResult(testdrv::Entry::Init, kNotFound);
            std::lock_guard lock(module_.mutex);
            module_.failInputReads = -1;
        }
        // Offline first for the failed reads (50), then for the line that cannot open again.
        EXPECT_TRUE(Wait([](const ModuleSnapshot& s) { return !s.online && s.lastError == kNotFound; }))
            << snapshots_.Get(0).lastError << " " << snapshots_.Get(0).lastErrorText;
        const ModuleSnapshot s = snapshots_.Get(0);
        EXPECT_NE(s.lastErrorText.find(notFound), std::string::npos) << s.lastErrorText;
        p.Stop();
    }
}

// The line's figures as the poller counts them: a garbled reply is a frame error and its poll a
// retry; a counter cycle's wire floor is its exchanges at the line's speed; every write is counted
// once by its answer, and waits counted while it waits.
TEST_F(PollerTest, LineFiguresCountWhatHappensOnTheLine) {
    const Clock::time_point started = Clock::now();
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online && s.countersRead; }));
    const ModuleSnapshot online = snapshots_.Get(0);
    EXPECT_GE(online.stateSince, started) << "online since the probe that found it";
    const std::shared_ptr<const LineHealth> h = online.line;
    ASSERT_TRUE(h);
    // QUILINK-2 at 9600 Bd: 10 + 9 characters of 10 bits.
    EXPECT_EQ(h->exchangeWire, 19792us);
    ASSERT_TRUE(Wait([&](const ModuleSnapshot&) { return h->CycleFloor() > 0us; }));
    const auto floor = h->CycleFloor().count();
    EXPECT_EQ(floor % h->exchangeWire.count(), 0) << "a whole number of exchanges";
    EXPECT_GE(floor / h->exchangeWire.count(), 33) << "the run mask and 32 counters at least";
    EXPECT_GT(h->CycleDuration(), 0us);
    EXPECT_EQ(h->frameErrors.load(), 0u);
    EXPECT_EQ(h->retries.load(), 0u);

    const uint64_t timeouts = h->timeouts.load();
    {
        std::lock_guard lock(module_.mutex);
        module_.inputFailure = 51;
        module_.failInputReads = 1;
    }
    // The poll is tried again at once.
    ASSERT_TRUE(
        Wait([&](const ModuleSnapshot&) { return h->frameErrors.load() == 1 && h->retries.load() == 1; }));
    EXPECT_EQ(h->timeouts.load(), timeouts) << "a garbled reply is no time-out";

    EXPECT_EQ(Write(p, {WriteKind::Negation, 0, 0xFF, 0}).outcome, WriteOutcome::Done);
    EXPECT_EQ(h->writesDone.load(), 1u);
    std::future<WriteResult> held;
    HoldInGate(p, {WriteKind::Negation, 0, 0x0F, 0}, held);
    EXPECT_EQ(h->writesQueued.load(), 1u) << "in progress";
    {
        std::lock_guard lock(module_.mutex);
        module_.registersStuck = true;
    }
    OpenGate();
    EXPECT_EQ(held.get().outcome, WriteOutcome::ReadBackMismatch);
    EXPECT_EQ(h->writesFailed.load(), 1u);
    EXPECT_EQ(h->writesDone.load(), 1u);
    EXPECT_EQ(h->writesQueued.load(), 0u);

    {
        std::lock_guard lock(module_.mutex);
        module_.inputFailure = 50;
        module_.failInputReads = -1;
    }
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return !s.online; }));
    EXPECT_GT(snapshots_.Get(0).stateSince, online.stateSince) << "offline since it stopped answering";
    EXPECT_NE(snapshots_.Get(0).stateSinceWall, WallClock::time_point{});
    p.Stop();
    EXPECT_EQ(Write(p, {WriteKind::StatusClear, 0, 0, 0}).outcome, WriteOutcome::Stopped);
    EXPECT_EQ(h->writesFailed.load(), 1u) << "a stopped gateway is no failed write";
    EXPECT_EQ(h->writesQueued.load(), 0u);
}

TEST_F(PollerTest, RegisterThatDoesNotTakeTheWriteIsAMismatch) {
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online; }));
    EXPECT_EQ(Write(p, {WriteKind::Negation, 0, 0x0102A0FF, 0}).outcome, WriteOutcome::Done);
    EXPECT_EQ(snapshots_.Get(0).negation, 0x0102A0FFu);
    {
        std::lock_guard lock(module_.mutex);
        EXPECT_EQ(module_.registers[33], 0xFF);
        EXPECT_EQ(module_.registers[42], 0x01);
        module_.registersStuck = true;
    }
    EXPECT_EQ(Write(p, {WriteKind::Negation, 0, 0, 0}).outcome, WriteOutcome::ReadBackMismatch);
    EXPECT_EQ(snapshots_.Get(0).negation, 0x0102A0FFu) << "snapshot unchanged";
    p.Stop();
}

TEST_F(PollerTest, PresetOfARunningCounterAllowsWhatItCountedMeanwhile) {
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online; }));
    {
        std::lock_guard lock(module_.mutex);
        module_.counterDrift = 7;
    }
    // Standing: the read-back must be exact.
    EXPECT_EQ(Write(p, {WriteKind::Preset, 0, 1000, 3}).outcome, WriteOutcome::ReadBackMismatch);
    {
        std::lock_guard lock(module_.mutex);
        module_.runMask = 1u << 3;
    }
    EXPECT_EQ(Write(p, {WriteKind::Preset, 0, 1000, 3}).outcome, WriteOutcome::Done);
    EXPECT_EQ(snapshots_.Get(0).counters[3], 1007u);
    EXPECT_EQ(snapshots_.Get(0).presets[3], 1000u);
    {
        std::lock_guard lock(module_.mutex);
        module_.counterDrift = -1; // below the preset: the module did not take it
    }
    EXPECT_EQ(Write(p, {WriteKind::Preset, 0, 2000, 3}).outcome, WriteOutcome::ReadBackMismatch);
    EXPECT_EQ(snapshots_.Get(0).presets[3], 1000u);
    // Run bits change only the bits asked for, and read back.
    EXPECT_EQ(Write(p, {WriteKind::RunBits, 0x3, 0x1, 0}).outcome, WriteOutcome::Done);
    {
        std::lock_guard lock(module_.mutex);
        EXPECT_EQ(module_.runMask, 0x9u);
    }
    p.Stop();
}

TEST_F(PollerTest, WritesTakeTurnsWithPollsAndDueInputsAreReadBetweenTheirExchanges) {
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online; }));
    std::future<WriteResult> first;
    const std::size_t held = HoldInGate(p, {WriteKind::Negation, 0, 0x01, 0}, first);
    std::future<WriteResult> second = Submit(p, {WriteKind::Negation, 0, 0x02, 0});
    // Longer than the inputs' and the status' periods: both are due once the gate opens.
    std::this_thread::sleep_for(30ms);
    OpenGate();
    EXPECT_EQ(first.get().outcome, WriteOutcome::Done);
    EXPECT_EQ(second.get().outcome, WriteOutcome::Done);
    p.Stop();

    const std::size_t readBack = Find(held, {102, 33});
    EXPECT_LT(Find(held, {0, 64}), readBack) << "the due inputs are read before the write goes on";
    const std::size_t firstEnd = Find(held, {102, 42});
    const std::size_t secondStart = Find(firstEnd, {103, 33});
    ASSERT_LT(secondStart, LogSize());
    // The first write's own input read, then at least one poll before the next write.
    EXPECT_GE(secondStart - firstEnd, 3u);
}

TEST_F(PollerTest, FullQueueAnswersBusyAndAWritePastItsDeadlineIsNotSent) {
    config_.modules[0].writeQueue = 2;
    config_.modules[0].writeTimeoutMs = 20;
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online; }));
    std::future<WriteResult> first;
    HoldInGate(p, {WriteKind::Negation, 0, 0x01, 0}, first);
    std::future<WriteResult> waiting[] = {Submit(p, {WriteKind::Negation, 0, 0x02, 0}),
                                          Submit(p, {WriteKind::Negation, 0, 0x03, 0})};
    std::future<WriteResult> refused = Submit(p, {WriteKind::Negation, 0, 0x04, 0});
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready) << "answered without waiting for the line";
    EXPECT_EQ(refused.get().outcome, WriteOutcome::Busy);
    std::this_thread::sleep_for(30ms); // past the deadline of the two waiting
    OpenGate();
    EXPECT_EQ(first.get().outcome, WriteOutcome::Done);
    for (auto& w : waiting)
        EXPECT_EQ(w.get().outcome, WriteOutcome::Expired);
    p.Stop();
    std::lock_guard lock(module_.mutex);
    EXPECT_EQ(module_.registers[33], 0x01) << "no expired write reached the module";
}

TEST_F(PollerTest, AfterAFailedWriteTheSnapshotShowsWhatTheModuleHolds) {
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online; }));
    {
        std::lock_guard lock(module_.mutex);
        module_.failRegisterWrite = 39; // the third of the four negation registers
    }
    EXPECT_EQ(Write(p, {WriteKind::Negation, 0, 0x11223344, 0}).outcome, WriteOutcome::DriverError);
    EXPECT_EQ(snapshots_.Get(0).negation, 0x00003344u) << "the two registers written before the failure";
    p.Stop();
}

TEST_F(PollerTest, StatusClearPublishesTheLatchedBitsBeforeClearingThem) {
    config_.modules[0].statusPeriodMs = 3600000; // read once, when the module comes online
    std::mutex seenMutex;
    std::vector<uint32_t> seen;
    snapshots_.AddObserver([&](std::size_t, const ModuleSnapshot& s) {
        std::lock_guard lock(seenMutex);
        if (seen.empty() || seen.back() != s.status)
            seen.push_back(s.status);
    });
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online && s.status == 0x10; }));
    {
        std::lock_guard lock(module_.mutex);
        module_.status = 0x50; // latched after the last status poll
    }
    EXPECT_EQ(Write(p, {WriteKind::StatusClear, 0, 0, 0}).outcome, WriteOutcome::Done);
    p.Stop();
    EXPECT_EQ(snapshots_.Get(0).status, 0u);
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 0x10, 0x50, 0}));
}

TEST_F(PollerTest, ClearOfARunningCounterIsComparedWithItsValueBefore) {
    {
        std::lock_guard lock(module_.mutex);
        module_.counters[5] = 30000;
        module_.runMask = 1u << 5;
        module_.counterDrift = 7;
        module_.ignoreClear = true;
    }
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    ASSERT_TRUE(Wait([](const ModuleSnapshot& s) { return s.online; }));
    EXPECT_EQ(Write(p, {WriteKind::Clear, 1u << 5, 0, 0}).outcome, WriteOutcome::ReadBackMismatch);
    EXPECT_EQ(snapshots_.Get(0).counters[5], 30007u) << "what the module still holds";
    {
        std::lock_guard lock(module_.mutex);
        module_.ignoreClear = false;
    }
    EXPECT_EQ(Write(p, {WriteKind::Clear, 1u << 5, 0, 0}).outcome, WriteOutcome::Done);
    EXPECT_EQ(snapshots_.Get(0).counters[5], 7u);
    p.Stop();
}

} // namespace

namespace {

// The heartbeat the service watchdog reads: a poller inside one exchange for longer than its
// bound counts as stuck (systemd then restarts the service); a poller that waits for its next
// poll, however long, does not.
TEST_F(PollerTest, HeartbeatShowsAnExchangeStuckBeyondItsBoundButNotAWait) {
    config_.modules[0].inputsPeriodMs = config_.modules[0].countersPeriodMs =
        config_.modules[0].statusPeriodMs = 3600000;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> hold{true};
    testdrv::SetSendHandler([&](const testdrv::Call& c) {
        // The first input read of the module, once it is online, hangs in the driver.
        if (c.request[1] == 0 && c.request[2] == 64 && hold.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return module_.Answer(c);
    });
    LinePoller p(config_, 0, {0}, snapshots_);
    p.Start();
    entered.get_future().wait();
    const Clock::time_point now = Clock::now();
    EXPECT_NE(p.BusySince(), Clock::time_point{});
    EXPECT_FALSE(p.Stuck(now)) << "within its bound";
    EXPECT_TRUE(p.Stuck(now + p.TurnBound() + 1ms)) << "beyond its bound";
    for (const auto later : {testutil::kDays60, testutil::kDays400})
        EXPECT_TRUE(p.Stuck(now + later)) << "still stuck " << later.count() / 24 << " days on";
    release.set_value();
    // Every poll done, the next an hour away: the poller waits, and a wait is no lack of progress.
    ASSERT_TRUE(Wait(
        [&](const ModuleSnapshot& s) { return s.countersRead && p.BusySince() == Clock::time_point{}; }));
    for (const auto later : {std::chrono::hours(2), testutil::kDays60, testutil::kDays400})
        EXPECT_FALSE(p.Stuck(Clock::now() + later)) << later.count() << " h of waiting";
    p.Stop();
}

TEST_F(PollerTest, TurnBoundCoversTheLongestTurnAtTheLineTimeOut) {
    struct Case {
        const char* what;
        uint8_t kind;
        int32_t speedIndex, timeoutMs;
        std::chrono::milliseconds atLeast;
    };
    // A clear of all 32 counters: 34 exchanges, each up to the reply time-out.
    const Case cases[] = {
        {"9600 Bd, the default 500 ms", 0, 4, 0, 34 * 500ms},
        {"600 Bd, the default 1000 ms", 0, 0, 0, 34 * 1000ms},
        {"LAN, the default 2000 ms", 4, 4, 0, 34 * 2000ms},
        {"the line's own time-out", 5, 4, 60000, 34 * 60000ms},
    };
    for (const Case& c : cases) {
        config_.lines[0].kind = c.kind;
        config_.lines[0].speedIndex = c.speedIndex;
        config_.lines[0].timeoutMs = c.timeoutMs;
        const LinePoller p(config_, 0, {0}, snapshots_);
        EXPECT_GE(p.TurnBound(), c.atLeast) << c.what;
    }
}

// The floor of one exchange: QUILINK-2 sends 10 and gets 9 characters of 10 bits, Modbus RTU 14 and
// 14 of 11 bits (function 69); a LAN converter speaks to its modules at the line's speed.
TEST_F(PollerTest, ExchangeWireTimeIsTheLinesFramesAtItsSpeed) {
    struct Case {
        const char* what;
        uint8_t kind;
        int32_t speedIndex;
        std::chrono::microseconds wire;
    };
    const Case cases[] = {
        {"COM at 9600 Bd", 0, 4, 19792us},     // 190 bits
        {"COM at 600 Bd", 0, 0, 316667us},     // 190 bits, rounded up
        {"Modbus at 19200 Bd", 5, 5, 16042us}, // 308 bits
        {"LAN at 115200 Bd", 4, 8, 1650us},
    };
    for (const Case& c : cases) {
        config_.lines[0].kind = c.kind;
        config_.lines[0].speedIndex = c.speedIndex;
        const LinePoller p(config_, 0, {0}, snapshots_);
        EXPECT_EQ(p.Health()->exchangeWire, c.wire) << c.what;
    }
}

} // namespace
