// The connection initialisation in the core, with the reply time-out that a scan shortens: the
// driver gets it, the record keeps what the operator chose.
#include "drivers/Connection.h"
#include "TestDriverControl.h"
#include "drivers/Kdrv410.h"

#include <gtest/gtest.h>

using testdrv::Entry;

namespace {

// CloseConnection in TearDown receives nothing but data, so a test that opens the driver itself
// has to put the handle into data first. Reset runs before each test so that earlier calls and
// scripted replies do not carry over.
class CoreConnection : public testing::Test {
  protected:
    void SetUp() override {
        testdrv::Reset();
        DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR);
    }
    void TearDown() override { CloseConnection(data); }
    TData data;
};

struct TimeoutCase {
    const char* name;
    uint8_t kind;
    int32_t speedIndex;
    int32_t replyTimeoutMs;
    int32_t udpTimeout;
    int32_t driverTimeout; // what _SetConfig, or for kind 4 the block's cell 2, receives
    // Compared for kind 4 alone; the 2000 in the other rows is not checked.
    uint32_t storedUdpTimeout;
};

class ReplyTimeout : public CoreConnection, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReplyTimeout, ReachesTheDriverAndLeavesTheChoiceStored) {
    const TimeoutCase& t = GetParam();
    ConnectionChoice c;
    c.kind = t.kind;
    c.speedIndex = t.speedIndex;
    c.ipAddress = "127.0.0.1";
    c.udpPort = 5000;
    c.udpTimeout = t.udpTimeout;
    c.replyTimeoutMs = t.replyTimeoutMs;
    uint32_t handle = 0;
    std::string text;
    ASSERT_EQ(OpenDriver(data, c, handle, text), ConnectionOutcome::Opened) << text;
    // OpenDriver returned the handle in a local variable; without this copy TearDown would close
    // with the handle data held before.
    data.DriverHandle = handle;

    const auto configs = testdrv::Calls(Entry::SetConfig);
    ASSERT_EQ(configs.size(), 1u);
    if (t.kind == 4) {
        const auto inits = testdrv::Calls(Entry::Init);
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0].block[2], t.driverTimeout);
        EXPECT_EQ(data.UdpTimeout, t.storedUdpTimeout);
    } else {
        EXPECT_EQ(configs[0].args.at(1), t.driverTimeout);
    }
}

// A replyTimeoutMs of 0 means no override: index 4 then gives 500 and index 1 gives 1000, while 46
// goes through as it is. For kind 4 a chosen 300 is raised to 1000 and stored so. An override of
// 12 reaches the driver unraised, yet the record still holds 1000.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyTimeout,
                         testing::Values(TimeoutCase{"ComStandard9600", 0, 4, 0, 0, 500, 2000},
                                         TimeoutCase{"ComStandard1200", 0, 1, 0, 0, 1000, 2000},
                                         TimeoutCase{"ComProbe", 0, 5, 46, 0, 46, 2000},
                                         TimeoutCase{"ModbusProbe", 5, 4, 62, 0, 62, 2000},
                                         TimeoutCase{"LanRaisedTo1000", 4, 4, 0, 300, 1000, 1000},
                                         TimeoutCase{"LanProbeBelow1000", 4, 4, 12, 300, 12, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreConnection, ChoiceFromTheRecordOpensWhatTheRecordDescribes) {
    data.InterfaceKind = 5;
    data.ComPort = 4;
    data.BaudRate = 19200;
    data.Parity = 2;
    data.ModuleAddress = 200;
    // Opening reads the module name in three replies, consumed in queue order, one character per
    // cell: "QX-7", "146C" and "1.03" become "QX-7146C v.1.03".
    for (const std::vector<int32_t>& part :
         {std::vector<int32_t>{'Q', 'X', '-', '7'}, {'1', '4', '6', 'C'}, {'1', '.', '0', '3'}}) {
        testdrv::QueueSendReply(testdrv::ModbusReply(0, part));
    }
    std::string text;
    ASSERT_EQ(OpenConnection(data, ChoiceFromData(data), text), ConnectionOutcome::Opened) << text;
    EXPECT_EQ(data.ModuleName, "QX-7146C v.1.03");
    EXPECT_EQ(testdrv::Calls(Entry::Init).at(0).args, std::vector<int32_t>{4});
    // The 500 is the time-out derived for 19200 baud, since the record asks for no override.
    EXPECT_EQ(testdrv::Calls(Entry::SetConfig).at(0).args, (std::vector<int32_t>{19200, 500, 2, 0}));
    EXPECT_EQ(testdrv::Calls(Entry::Send).at(0).request.at(0), 200);
}

} // namespace
