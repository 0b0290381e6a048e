// The module settings sequences without a window: a host that records what it is asked to show and
// when it is asked to let messages run, and a small module behind the scriptable test libraries.
#include "drivers/RegisterSequences.h"
#include "RegisterModule.h"
#include "TestDriverControl.h"
#include "data/Dekl.h"
#include "drivers/Kdrv410.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using testdrv::Entry;

namespace {

// Differs from the 7 that the module holds as its own address setting, so a sequence that sent to
// the configured address would show up in the request cells.
constexpr uint8_t kAddress = 9;
const std::string kMessages = "~";

// Everything a sequence did, in order: texts shown, "~" for each chance given to window messages,
// and "read r" / "write r v" / "item p" for each request.
using Trace = std::vector<std::string>;

// Writes into the same trace as FakeModule, which fixes the order between texts, message runs and
// requests and not just the order within each. The trace is held by reference and has to outlive
// the host.
class RecordingHost : public SequenceHost {
  public:
    explicit RecordingHost(Trace& trace) : trace_(trace) {}
    void ShowStatus(const std::string& text) override { trace_.push_back(text); }
    bool LetMessagesRun() override {
        trace_.push_back(kMessages);
        ++runs;
        if (onMessages)
            onMessages();
        // runs has already gone up, so stopAt counts from 1 and 0 matches no call.
        return runs != stopAt;
    }
    int runs = 0;
    int stopAt = 0; // 1-based: the call that answers false; 0 never
    std::function<void()> onMessages;

  private:
    Trace& trace_;
};

using Request = testutil::RegisterRequest;

// The register module, logging each request into the trace.
class FakeModule : public testutil::RegisterModule {
  public:
    explicit FakeModule(Trace& trace)
        : RegisterModule([&trace](const Request& r) { trace.push_back(r.Text()); }) {}
};

enum class Seq { ReadComm, WriteComm, ReadDin, WriteDin };

const char* SeqName(Seq s) {
    switch (s) {
    case Seq::ReadComm:
        return "ReadComm";
    case Seq::WriteComm:
        return "WriteComm";
    case Seq::ReadDin:
        return "ReadDin";
    case Seq::WriteDin:
        return "WriteDin";
    }
    return "?";
}

// Four registers make steps of 25 %. When writing, a step is shown after the register's read-back,
// so W25 follows "read 63" and not "write 63 7".
const std::string R0 = " Probíhá čtení konfigurace z modulu (0 %)";
const std::string R25 = " Probíhá čtení konfigurace z modulu (25 %)";
const std::string R50 = " Probíhá čtení konfigurace z modulu (50 %)";
const std::string R75 = " Probíhá čtení konfigurace z modulu (75 %)";
const std::string R100 = " Probíhá čtení konfigurace z modulu (100 %)";
const std::string RDone = " Konfigurace přečtena.";
const std::string W0 = " Probíhá zápis konfigurace do modulu (0 %)";
const std::string W25 = " Probíhá zápis konfigurace do modulu (25 %)";
const std::string W50 = " Probíhá zápis konfigurace do modulu (50 %)";
const std::string W75 = " Probíhá zápis konfigurace do modulu (75 %)";
const std::string W100 = " Probíhá zápis konfigurace do modulu (100 %)";
const std::string WDone = " Konfigurace zapsána.";

// The whole run of each sequence. The module holds address 7, 19200 Bd, no parity, Modbus RTU and
// the negation bytes 1, 0, 0, 128; the image to write holds the same values.
const std::map<Seq, Trace> kFullTraces{
    {Seq::ReadComm,
     {R0, "read 63", R25, "~", "read 62", R50, "~", "read 60", R75, "~", "read 59", R100, RDone}},
    {Seq::WriteComm, {W0,  "write 63 7", "~",          "read 63", W25,          "~",  "write 62 5",
                      "~", "read 62",    W50,          "~",       "write 60 2", "~",  "read 60",
                      W75, "~",          "write 59 1", "~",       "read 59",    W100, WDone}},
    {Seq::ReadDin,
     {R0, "read 33", R25, "~", "read 36", R50, "~", "read 39", R75, "~", "read 42", R100, "~", RDone}},
    {Seq::WriteDin, {W0,  "write 33 1", "~", "read 33", W25, "~", "write 36 0",   "~", "read 36", W50,
                     "~", "write 39 0", "~", "read 39", W75, "~", "write 42 128", "~", "read 42", W100,
                     "~", WDone}},
};

// The write steps in kFullTraces repeat these numbers, such as "write 63 7" for the address and
// "write 62 5" for the speed, so a change here needs the same change there.
TModuleConfig ModuleValues() {
    TModuleConfig c;
    c.CfgAddress = 7;
    c.CfgSpeedCode = 5;
    c.CfgParity = 2;
    c.CfgProtocol = 1;
    c.CfgDinNegation = {1, 0, 0, 128};
    return c;
}

// An image that differs from the module's values in every byte.
TModuleConfig OtherValues() {
    TModuleConfig c;
    c.CfgAddress = 200;
    c.CfgSpeedCode = 8;
    c.CfgParity = 1;
    c.CfgProtocol = 0;
    c.CfgDinNegation = {50, 51, 52, 53};
    return c;
}

// Holds what a sequence works on: data is the connection, image is the settings to fill or to
// write, and trace takes the entries of host and module. A test calls Connect, puts a FakeModule
// behind the driver and then calls Run.
class Sequences : public ::testing::Test {
  protected:
    void SetUp() override {
        DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR);
        testdrv::Reset();
    }
    void TearDown() override {
        if (data.DriverHandle != 0)
            DriverDone(data.InterfaceKind, data.DriverHandle);
        testdrv::Reset();
    }

    // Opens the driver and fills in data. The fatal assertion leaves just this method, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE to end the test as well.
    void Connect(uint8_t kind) {
        // The handle goes into data after a successful open, so TearDown does not close one that
        // was never opened.
        uint32_t handle = 0;
        ASSERT_EQ(DriverInit(kind, handle, TDriverParams{}), 0);
        data.InterfaceKind = kind;
        data.DriverHandle = handle;
        data.Connected = true;
        data.ModuleAddress = kAddress;
        // Calls recorded while opening are dropped, so Calls(Entry::Send) lists the sequence's own
        // requests from index 0.
        testdrv::ClearCalls();
    }

    void FillModule(FakeModule& module) {
        const TModuleConfig v = ModuleValues();
        // Registers 63, 62, 60 and 59 hold the communication settings, and every third one from 33
        // to 42 holds a negation byte.
        module.registers = {{63, v.CfgAddress},        {62, v.CfgSpeedCode},      {60, v.CfgParity},
                            {59, v.CfgProtocol},       {33, v.CfgDinNegation[0]}, {36, v.CfgDinNegation[1]},
                            {39, v.CfgDinNegation[2]}, {42, v.CfgDinNegation[3]}};
    }

    // Reads run on image; writes write image, which holds the module's values unless told.
    SequenceOutcome Run(Seq s, SequenceHost& host) {
        switch (s) {
        case Seq::ReadComm:
            return ReadCommSettings(data, image, host);
        case Seq::WriteComm:
            return WriteCommSettings(data, image, host);
        case Seq::ReadDin:
            return ReadDinNegation(data, image, host);
        case Seq::WriteDin:
            return WriteDinNegation(data, image, host);
        }
        return SequenceOutcome::Failed;
    }
    static bool IsRead(Seq s) { return s == Seq::ReadComm || s == Seq::ReadDin; }

    TData data;
    TModuleConfig image;
    Trace trace;
};

// OtherValues with the listed fields as the module holds them: 0 address, 1 speed, 2 parity,
// 3 protocol, 10..13 negation bytes 0..3.
TModuleConfig Mixed(std::initializer_list<int> fromModule) {
    // Starts from values that differ from the module's in each byte, so a field that is not listed
    // shows if a read touched it. An empty list gives OtherValues itself.
    TModuleConfig c = OtherValues();
    const TModuleConfig m = ModuleValues();
    for (int field : fromModule) {
        switch (field) {
        case 0:
            c.CfgAddress = m.CfgAddress;
            break;
        case 1:
            c.CfgSpeedCode = m.CfgSpeedCode;
            break;
        case 2:
            c.CfgParity = m.CfgParity;
            break;
        case 3:
            c.CfgProtocol = m.CfgProtocol;
            break;
        default:
            // Numbers other than 0 to 3 land here and must be 10 to 13: 12 picks byte 2, and there
            // is no range check on the index.
            c.CfgDinNegation[static_cast<size_t>(field - 10)] =
                m.CfgDinNegation[static_cast<size_t>(field - 10)];
        }
    }
    return c;
}

// The module bytes of every request, in the layout of the kind.
std::vector<int32_t> Cells(uint8_t kind, int command, int parameter, std::vector<int32_t> d) {
    // The data cells follow address, command and parameter. Reading register 63 gives 9, 102, 0,
    // 0, 63, 63, 0, 0; for kind 5 the cells 9, 69, 0, 8 come ahead of that.
    std::vector<int32_t> cells{kAddress, command, parameter};
    cells.insert(cells.end(), d.begin(), d.end());
    if (kind == 5)
        cells.insert(cells.begin(), {kAddress, 69, 0, 8});
    return cells;
}

// --- whole sequences ------------------------------------------------------------------------------

struct FullCase {
    Seq seq;
    uint8_t kind;
};

class FullSequence : public Sequences, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullSequence, RequestsTextsAndMessagesInOrder) {
    const auto [seq, kind] = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(kind));
    FakeModule module(trace);
    FillModule(module);
    // A read starts from an image that is wrong in each byte, so a match afterwards can come from
    // the module alone. A write starts from the values that the trace expects in its write steps.
    image = IsRead(seq) ? OtherValues() : ModuleValues();
    RecordingHost host(trace);

    EXPECT_EQ(Run(seq, host), SequenceOutcome::Done);
    EXPECT_EQ(trace, kFullTraces.at(seq));
    // A read fills only the fields of its registers.
    const TModuleConfig expected = seq == Seq::ReadComm  ? Mixed({0, 1, 2, 3})
                                   : seq == Seq::ReadDin ? Mixed({10, 11, 12, 13})
                                                         : ModuleValues();
    EXPECT_EQ(image, expected);

    // Every request in the exact cells handed to the library.
    const auto sends = testdrv::Calls(Entry::Send);
    // Both lists are walked with one index below, so unequal lengths have to end the test here.
    ASSERT_EQ(sends.size(), module.requests.size());
    for (size_t i = 0; i < sends.size(); ++i) {
        const Request& r = module.requests[i];
        // d[1] holds the register number and d[3] the value of a write. The library gets each
        // twice: writing 7 to register 63 must arrive as 0, 63, 63, 7, 7 after command 103.
        const int reg = r.d[1];
        const std::vector<int32_t> expected = r.command == ReadRegister
                                                  ? Cells(kind, 102, 0, {0, reg, reg, 0, 0})
                                                  : Cells(kind, 103, 0, {0, reg, reg, r.d[3], r.d[3]});
        EXPECT_EQ(sends[i].request, expected) << "request " << i;
        EXPECT_EQ(sends[i].handle, static_cast<int32_t>(data.DriverHandle));
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, FullSequence,
                         ::testing::Values(FullCase{Seq::ReadComm, 0}, FullCase{Seq::WriteComm, 0},
                                           FullCase{Seq::ReadDin, 0}, FullCase{Seq::WriteDin, 0},
                                           FullCase{Seq::ReadComm, 5}, FullCase{Seq::WriteComm, 5},
                                           FullCase{Seq::ReadDin, 4}, FullCase{Seq::WriteDin, 6}),
                         [](const auto& info) {
                             // gtest accepts letters, digits and underscores in these names and
                             // wants them unique, so the kind is added: ReadComm occurs with 0 and
                             // with 5.
                             return std::string(SeqName(info.param.seq)) + "_kind" +
                                    std::to_string(info.param.kind);
                         });

// --- a failing request ends the sequence ----------------------------------------------------------

struct FailCase {
    const char* name;
    Seq seq;
    int request;    // index of the failing request
    bool misreport; // the read-back differs instead of the exchange failing
    std::string text;
    TModuleConfig imageAfter; // for reads: what the image holds afterwards
};

class FailingRequest : public Sequences, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailingRequest, EndsWithItsTextAndSendsNothingMore) {
    const FailCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(0));
    FakeModule module(trace);
    FillModule(module);
    // failAt makes the exchange itself fail; misreportAt lets it succeed with another value, which
    // must end a write at the comparison of the read-back.
    if (c.misreport)
        module.misreportAt = c.request;
    else
        module.failAt = c.request;
    image = IsRead(c.seq) ? OtherValues() : ModuleValues();
    RecordingHost host(trace);

    EXPECT_EQ(Run(c.seq, host), SequenceOutcome::Failed);

    // The full run up to the failing request, then the failure's text and nothing else.
    Trace expected;
    int requests = 0;
    for (const std::string& step : kFullTraces.at(c.seq)) {
        expected.push_back(step);
        // The && leaves the increment out for texts and "~", so requests counts just the read and
        // write steps. For index 3 of WriteComm the copied part is W0, "write 63 7", "~", "read
        // 63", W25, "~", "write 62 5", "~", "read 62"; the failure text then takes the place of
        // W50.
        if ((step.rfind("read ", 0) == 0 || step.rfind("write ", 0) == 0) && requests++ == c.request)
            break;
    }
    expected.push_back(c.text);
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(static_cast<int>(module.requests.size()), c.request + 1);
    if (IsRead(c.seq)) {
        EXPECT_EQ(image, c.imageAfter);
    }
}

// A read stores each value as it comes, so the image keeps what was read ahead of the failure:
// index 2 of ReadComm is register 60, and address and speed are new by then. Write cases leave
// imageAfter empty because the test does not look at it. A driver failure shows the library's
// code, a differing read-back the write error text.
INSTANTIATE_TEST_SUITE_P(
    Sequences, FailingRequest,
    ::testing::Values(
        // Address and speed are new, parity and protocol as they were.
        FailCase{"ReadCommAtRegister60", Seq::ReadComm, 2, false, " KSER410 chyba 5", Mixed({0, 1})},
        FailCase{"ReadCommAtFirst", Seq::ReadComm, 0, false, " KSER410 chyba 5", Mixed({})},
        FailCase{"ReadDinAtThirdRegister", Seq::ReadDin, 2, false, " KSER410 chyba 5", Mixed({10, 11})},
        FailCase{"WriteCommAtWriteOf62", Seq::WriteComm, 2, false, " KSER410 chyba 5", {}},
        FailCase{"WriteCommAtReadBackOf62", Seq::WriteComm, 3, false, " KSER410 chyba 5", {}},
        FailCase{"WriteCommReadBackOf62Differs", Seq::WriteComm, 3, true, " Chyba zápisu dat.", {}},
        FailCase{"WriteDinReadBackOf36Differs", Seq::WriteDin, 3, true, " Chyba zápisu dat.", {}},
        FailCase{"WriteDinAtLastReadBack", Seq::WriteDin, 7, false, " KSER410 chyba 5", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the host stops a sequence -------------------------------------------------------------------

struct StopCase {
    const char* name;
    Seq seq;
    int stopAt; // the LetMessagesRun call that answers false
};

class HostStops : public Sequences, public ::testing::WithParamInterface<StopCase> {};

TEST_P(HostStops, NothingFurtherIsSentOrShown) {
    const StopCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(0));
    FakeModule module(trace);
    FillModule(module);
    image = ModuleValues();
    RecordingHost host(trace);
    host.stopAt = c.stopAt;

    EXPECT_EQ(Run(c.seq, host), SequenceOutcome::Stopped);

    Trace expected;
    int runs = 0;
    for (const std::string& step : kFullTraces.at(c.seq)) {
        expected.push_back(step);
        if (step == kMessages && ++runs == c.stopAt)
            break;
    }
    EXPECT_EQ(trace, expected);
}

// ReadComm has three message runs, as none follows its last register, while ReadDin has a fourth
// after the 100 % text. Stopping there, or at the eighth of WriteDin, keeps back the closing text
// although each register is done.
INSTANTIATE_TEST_SUITE_P(Sequences, HostStops,
                         ::testing::Values(StopCase{"ReadCommAfterFirstRegister", Seq::ReadComm, 1},
                                           StopCase{"ReadCommAfterThirdRegister", Seq::ReadComm, 3},
                                           // The written register is not even read back.
                                           StopCase{"WriteCommBeforeFirstReadBack", Seq::WriteComm, 1},
                                           StopCase{"WriteCommAfterSecondRegister", Seq::WriteComm, 4},
                                           StopCase{"ReadDinAfterLastRegister", Seq::ReadDin, 4},
                                           StopCase{"WriteDinAfterLastRegister", Seq::WriteDin, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the module a sequence talks to --------------------------------------------------------------

TEST_F(Sequences, ChangesDuringAWriteReachNeitherTheModuleNorTheTarget) {
    ASSERT_NO_FATAL_FAILURE(Connect(0));
    FakeModule module(trace);
    image = ModuleValues();
    RecordingHost host(trace);
    // The first message run comes after "write 33 1" and ahead of its read-back. From then on
    // image and data hold other values, so the sequence must have taken its own copy of the bytes
    // and the address before it.
    host.onMessages = [this] {
        image.CfgDinNegation = {9, 9, 9, 9};
        data.ModuleAddress = 44;
    };

    EXPECT_EQ(WriteDinNegation(data, image, host), SequenceOutcome::Done);
    EXPECT_EQ(trace.back(), WDone);
    for (const testdrv::Call& c : testdrv::Calls(Entry::Send))
        EXPECT_EQ(c.request.at(0), kAddress);
    // The module was not filled in this test, so what the map holds at the end was written by the
    // sequence.
    EXPECT_EQ(module.registers, (std::map<int, int>{{33, 1}, {36, 0}, {39, 0}, {42, 128}}));
}

TEST_F(Sequences, WithoutAnOpenConnectionNothingIsSentOrShown) {
    ASSERT_NO_FATAL_FAILURE(Connect(0));
    const uint32_t handle = data.DriverHandle;
    // Round 0 has a valid handle without Connected, round 1 Connected with handle 0; each alone
    // must keep the four sequences and the restart from sending.
    for (int variant = 0; variant < 2; ++variant) {
        data.Connected = variant == 0 ? false : true;
        data.DriverHandle = variant == 0 ? handle : 0;
        RecordingHost host(trace);
        image = OtherValues();
        for (Seq s : {Seq::ReadComm, Seq::WriteComm, Seq::ReadDin, Seq::WriteDin})
            EXPECT_EQ(Run(s, host), SequenceOutcome::NotConnected) << SeqName(s);
        const RestartResult restart = RestartModule(data);
        EXPECT_EQ(restart.outcome, SequenceOutcome::NotConnected);
        // A restart has no host and hands its text back in the result, whereas the four sequences
        // show nothing at all in this state.
        EXPECT_EQ(restart.text, " Připojení k modulu není inicializováno.");
        EXPECT_EQ(image, OtherValues());
    }
    // TearDown closes the driver by this handle and skips 0, so the real one has to be back.
    data.DriverHandle = handle;
    EXPECT_TRUE(trace.empty());
    EXPECT_TRUE(testdrv::Calls(Entry::Send).empty());
}

// --- restart -------------------------------------------------------------------------------------

struct RestartCase {
    const char* name;
    uint8_t kind;
    int32_t driverCode; // what _Send returns
    SequenceOutcome outcome;
    std::string text;
};

class Restart : public Sequences, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, SendsTheGuardedRestartOnceAndReportsItsOutcome) {
    const RestartCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(c.kind));
    testdrv::SetSendReply(testdrv::FailedReply(c.driverCode, 0));

    const RestartResult r = RestartModule(data);

    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.text, c.text);
    const auto sends = testdrv::Calls(Entry::Send);
    // One send even when the module refuses: a restart is not repeated. The assertion also guards
    // sends[0] below.
    ASSERT_EQ(sends.size(), 1u);
    // WriteItem of item 255 with "RESET" in D1..D5.
    EXPECT_EQ(sends[0].request, Cells(c.kind, 1, 255, {82, 69, 83, 69, 84}));
    EXPECT_TRUE(data.Connected);
}

// The failure text names the library of the interface kind, KSER410 for 0 and KMSER410 for 5.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Restart,
    ::testing::Values(RestartCase{"Quilink", 0, 0, SequenceOutcome::Done, " Modul restartován."},
                      RestartCase{"Lan", 4, 0, SequenceOutcome::Done, " Modul restartován."},
                      RestartCase{"Modbus", 5, 0, SequenceOutcome::Done, " Modul restartován."},
                      RestartCase{"Refused", 0, 76, SequenceOutcome::Failed, " KSER410 chyba 76"},
                      RestartCase{"ModbusRefused", 5, 3, SequenceOutcome::Failed, " KMSER410 chyba 3"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
