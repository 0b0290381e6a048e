// Several driver bindings at once, each holding its own library: the calls of one never reach the
// library of another, and releasing one leaves the others bound. The default binding behind the
// free functions is one of them.
#include "TestDriverControl.h"
#include "data/Dekl.h"
#include "drivers/Connection.h"
#include "drivers/Kdrv410.h"
#include "drivers/MonitorExchange.h"
#include "drivers/RegisterSequences.h"
#include "drivers/Sequence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using testdrv::Call;
using testdrv::Entry;

namespace {

// Every library answers a read with its own kind in D2 and the request's parameter in D3, so a
// reply tells which library served it.
testdrv::SendReply AnswerByKind(const Call& call) {
    const size_t at = call.kind == 5 ? 6 : 2; // Modbus carries the command after a header of its own
    const int32_t parameter = call.request.size() > at ? call.request[at] : -1;
    if (call.kind == 5)
        return testdrv::ModbusReply(0, {call.kind, parameter, 0, 0});
    return testdrv::QuilinkReply(0, {call.kind, parameter, 0, 0});
}

std::vector<std::string> Prefixes(Entry entry) {
    std::vector<std::string> out;
    for (const Call& c : testdrv::Calls(entry))
        out.push_back(c.prefix);
    return out;
}

int Count(Entry entry, const std::string& prefix) {
    int n = 0;
    for (const Call& c : testdrv::Calls(entry))
        n += c.prefix == prefix;
    return n;
}

class Bindings : public ::testing::Test {
  protected:
    void SetUp() override {
        DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR);
        uint32_t h = 0;
        DriverDone(0, h); // the default binding starts empty
        testdrv::Reset();
        testdrv::SetSendHandler(AnswerByKind);
    }
    void TearDown() override {
        uint32_t h = 0;
        DriverDone(0, h);
        testdrv::SetSendHandler({});
    }

    static uint32_t Open(DriverBinding& b, uint8_t kind) {
        uint32_t h = 0;
        EXPECT_EQ(b.Init(kind, h, TDriverParams{}), 0);
        return h;
    }
};

TEST_F(Bindings, EachCallReachesTheLibraryOfItsOwnBinding) {
    DriverBinding serial;
    DriverBinding lan;
    DriverBinding modbus;
    const uint32_t hs = Open(serial, 0);
    const uint32_t hl = Open(lan, 4);
    const uint32_t hm = Open(modbus, 5);
    testdrv::ClearCalls();

    // Interleaved, as threads of different lines would call them.
    EXPECT_EQ(lan.SetConfig(hl, 9600, 500, 2, 0), 0);
    EXPECT_EQ(modbus.SetConfig(hm, 19200, 300, 2, 1), 0);
    EXPECT_EQ(serial.SetConfig(hs, 4800, 700, 2, 0), 0);
    EXPECT_EQ(Prefixes(Entry::SetConfig), (std::vector<std::string>{"KNX1410", "KMSER410", "KSER410"}));

    struct Line {
        DriverBinding& binding;
        uint8_t kind;
        uint32_t handle;
        const char* prefix;
    };
    const Line lines[] = {{lan, 4, hl, "KNX1410"}, {serial, 0, hs, "KSER410"}, {modbus, 5, hm, "KMSER410"}};
    for (const Line& line : lines) {
        EXPECT_EQ(line.binding.Kind(), line.kind) << line.prefix;
        const ExchangeResult r = line.binding.Command(line.handle, 1, ReadItem, 64);
        EXPECT_EQ(r.status, 0) << line.prefix;
        EXPECT_EQ(r.d[1], line.kind) << line.prefix;
        EXPECT_EQ(r.d[2], 64) << line.prefix;

        TCellArray text{};
        EXPECT_EQ(line.binding.ErrorText(7, text), 0);
        EXPECT_EQ(BufferToText(text), std::string(line.prefix) + " chyba 7");
        EXPECT_EQ(line.binding.ErrorText(7), std::string(line.prefix) + " chyba 7");
    }
    EXPECT_EQ(Prefixes(Entry::Send), (std::vector<std::string>{"KNX1410", "KSER410", "KMSER410"}));

    // A binding answers only for the kind it holds: a call in the other protocol's form finds no
    // entry point.
    uint32_t hd = 0;
    ASSERT_EQ(DriverInit(0, hd, TDriverParams{}), 0);
    uint8_t d[5] = {};
    uint8_t status = 0;
    TCellArray reply{};
    ModuleCommand(5, hd, 1, ReadItem, 64, d[0], d[1], d[2], d[3], d[4], status, reply);
    EXPECT_EQ(status, kDriverBadCall);
    ASSERT_EQ(DriverDone(0, hd), 0);
    testdrv::ClearCalls();

    uint32_t h = hl;
    EXPECT_EQ(lan.Done(h), 0);
    EXPECT_EQ(Prefixes(Entry::Done), std::vector<std::string>{"KNX1410"});
    EXPECT_EQ(Prefixes(Entry::Unload), std::vector<std::string>{"KNX1410"});
}

TEST_F(Bindings, DestroyingOneReleasesOnlyItsLibraryWithoutClosingTheDriver) {
    DriverBinding serial;
    const uint32_t hs = Open(serial, 0);
    uint32_t hd = 0;
    ASSERT_EQ(DriverInit(4, hd, TDriverParams{}), 0); // the default binding
    {
        auto lan = std::make_unique<DriverBinding>();
        Open(*lan, 4);
        auto modbus = std::make_unique<DriverBinding>();
        Open(*modbus, 5);
        testdrv::ClearCalls();
        modbus.reset();
        EXPECT_EQ(Prefixes(Entry::Unload), std::vector<std::string>{"KMSER410"});
        // The default binding still holds the same library file: it stays mapped.
        lan.reset();
        EXPECT_EQ(Prefixes(Entry::Unload), std::vector<std::string>{"KMSER410"});
    }
    EXPECT_TRUE(testdrv::Calls(Entry::Done).empty());

    uint8_t d[5] = {};
    uint8_t status = 0xFF;
    TCellArray reply{};
    const ExchangeResult r = serial.Command(hs, 1, ReadItem, 9);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.d[1], 0);
    EXPECT_EQ(r.d[2], 9);
    ModuleCommand(4, hd, 1, ReadItem, 11, d[0], d[1], d[2], d[3], d[4], status, reply);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(d[1], 4);
    EXPECT_EQ(d[2], 11);
    EXPECT_EQ(Prefixes(Entry::Send), (std::vector<std::string>{"KSER410", "KNX1410"}));

    EXPECT_EQ(DriverDone(4, hd), 0);
    EXPECT_EQ(Count(Entry::Unload, "KNX1410"), 1);
}

TEST_F(Bindings, AnUnusedOrClosedBindingIsDestroyedWithoutAnyCall) {
    {
        DriverBinding unused;
        DriverBinding closed;
        uint32_t h = Open(closed, 0);
        ASSERT_EQ(closed.Done(h), 0);
        testdrv::ClearCalls();
    }
    EXPECT_TRUE(testdrv::Calls().empty());
}

// A host that shows nothing and never stops the sequence.
class QuietHost : public CounterHost {
  public:
    void ShowStatus(const std::string& text) override { shown.push_back(text); }
    bool LetMessagesRun() override { return true; }
    void ShowStartStop(bool) override {}
    void ShowCounter(int, uint32_t) override {}
    bool StopRequested() override { return false; }
    void Pause(unsigned) override {}
    std::vector<std::string> shown;
};

// The connection, the monitors and the settings sequences of one record run on the binding they
// are given, while the default binding holds another library for the windows.
TEST_F(Bindings, ConnectionSequencesAndMonitorsRunOnTheGivenBinding) {
    uint32_t hd = 0;
    ASSERT_EQ(DriverInit(0, hd, TDriverParams{}), 0);
    DriverBinding line;
    TData data;
    ConnectionChoice choice;
    choice.kind = 4;
    choice.address = 3;
    choice.ipAddress = "127.0.0.1";
    choice.udpPort = 5000;
    choice.udpTimeout = 1000;
    std::string text;
    ASSERT_EQ(OpenConnection(data, choice, text, nullptr, &line), ConnectionOutcome::Opened) << text;
    EXPECT_EQ(Prefixes(Entry::Init), (std::vector<std::string>{"KSER410", "KNX1410"}));

    QuietHost host;
    TModuleConfig image{};
    image.CfgDinNegation.fill(0); // what the libraries read back
    EXPECT_EQ(ReadCommSettings(data, image, host, &line), SequenceOutcome::Done);
    EXPECT_EQ(WriteDinNegation(data, image, host, &line), SequenceOutcome::Done);
    EXPECT_EQ(RestartModule(data, &line).outcome, SequenceOutcome::Done);
    CounterTick tick;
    EXPECT_EQ(RunCounterTick(&data, data.ModuleAddress, tick, host, &line).outcome, SequenceOutcome::Done);
    // The driver's text for the last status comes from the line's library.
    EXPECT_EQ(host.shown.back(), " KNX1410 chyba 0");

    const ModuleLink target = TargetOf(data, data.ModuleAddress, &line);
    const WordRead inputs = ReadInputWord(target);
    EXPECT_TRUE(inputs.ok());
    EXPECT_EQ(inputs.value & 0xFF, 4u); // D2: the kind of the library that answered
    EXPECT_EQ(inputs.text, "KNX1410 chyba 0");
    EXPECT_EQ(line.ErrorText(3), "KNX1410 chyba 3");
    EXPECT_EQ(DriverStatusText(0, 3), "KSER410 chyba 3");

    const size_t sends = testdrv::Calls(Entry::Send).size();
    EXPECT_GT(sends, 40u);
    EXPECT_EQ(Count(Entry::Send, "KNX1410"), static_cast<int>(sends));

    CloseConnection(data, &line);
    EXPECT_FALSE(data.Connected);
    EXPECT_EQ(Prefixes(Entry::Done), std::vector<std::string>{"KNX1410"});
    // The default binding still holds its library and answers.
    uint8_t d[5] = {};
    uint8_t status = 0xFF;
    TCellArray reply{};
    ModuleCommand(0, hd, 1, ReadItem, 2, d[0], d[1], d[2], d[3], d[4], status, reply);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testdrv::Calls(Entry::Send).back().prefix, "KSER410");
}

} // namespace
