// The program's driver binding and module commands, through the real driver libraries, against the
// module simulator over loopback UDP and a pseudo-terminal.
#include "ModuleLink.h"
#include "UdpRelay.h"

#include "drivers/Kdrv410.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace e2e;
using namespace std::chrono_literals;

namespace {

// The module restarts on exactly these five data bytes; the refusal table below changes the last
// letter and gets code 74.
constexpr std::array<uint8_t, 5> kRestartPattern{'R', 'E', 'S', 'E', 'T'};
// Bit masks for the value that ReadStatus returns: 0x10 here and 0x20 below, so both together read
// 0x30.
constexpr uint32_t kStatusPwr = 1u << 4;
constexpr uint32_t kStatusRst = 1u << 5;
constexpr uint8_t kNoReply = 50;
const char* const kNoReplyText = "Modul neodpovídá";
// Room for process start-up and scheduling on a loaded machine beside the library's own time-out.
constexpr auto kMargin = 3s;

// D1 stays 0 and the value follows with its low byte first: 0xA1B2C3D4 becomes 00 D4 C3 B2 A1.
std::array<uint8_t, 5> Value32(uint32_t v) {
    return {0, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Register number and value each go in twice, so register 33 with value 0xFF becomes 0, 33, 33,
// 255, 255. A read sends the same layout with value 0.
std::array<uint8_t, 5> RegisterData(uint8_t reg, uint8_t value = 0) {
    return {0, reg, reg, value, value};
}

// Gives the silence tests their upper bound, to which they add kMargin.
std::chrono::milliseconds TimeoutOf(const LinkKind& l) {
    return std::chrono::milliseconds(l.serial ? kSerialTimeoutMs : kUdpTimeoutMs);
}

std::string LinkName(const testing::TestParamInfo<LinkKind>& info) {
    return info.param.name;
}

// Runs each test once per link. link_ is empty until Start is called, so Start has to come before
// the other helpers.
class LinkTest : public testing::TestWithParam<LinkKind> {
  protected:
    // A failed ASSERT returns from this helper alone. Tests therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with a connection that did not open.
    void Start(std::vector<std::string> simArgs = {}) {
        link_ = std::make_unique<ModuleLink>(GetParam(), std::move(simArgs));
        ASSERT_EQ(link_->conn->OpenCode(), 0) << ErrorText(GetParam().kind, link_->conn->OpenCode());
    }
    Reply Cmd(uint8_t command, uint8_t parameter, std::array<uint8_t, 5> d = {}, uint8_t address = 1) {
        return link_->conn->Command(address, command, parameter, d);
    }
    // The text is looked up by link kind as well as by code, since the kinds use different driver
    // libraries.
    std::string Text(uint8_t status) { return ErrorText(GetParam().kind, status); }
    // A write followed by the read-back that every settings dialog does.
    void WriteAndReadBack(uint8_t reg, uint8_t value) {
        SCOPED_TRACE("register " + std::to_string(reg));
        const Reply w = Cmd(WriteRegister, 0, RegisterData(reg, value));
        ASSERT_EQ(w.status, 0) << Text(w.status);
        const Reply r = Cmd(ReadRegister, 0, RegisterData(reg));
        ASSERT_EQ(r.status, 0) << Text(r.status);
        // The reply must repeat both copies of the register number and of the value, not just the
        // first of each.
        EXPECT_EQ(r.d[1], reg);
        EXPECT_EQ(r.d[2], reg);
        EXPECT_EQ(r.d[3], value);
        EXPECT_EQ(r.d[4], value);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
    // command the test is already marked failed, whatever number comes back.
    uint32_t ReadValue(uint8_t command, uint8_t parameter) {
        const Reply r = Cmd(command, parameter);
        EXPECT_EQ(r.status, 0) << Text(r.status);
        return r.Value();
    }

    std::unique_ptr<ModuleLink> link_;
};

const auto kLinks = testing::Values(kUdp, kQuilinkPty, kModbusPty);

// --- identification ---------------------------------------------------------------------------

struct ModelCase {
    // Simulator arguments. The case without them expects the default model, QX-7146C v.1.03.
    std::vector<std::string> args;
    const char* moduleName;
};

// Pairs four links with four models, giving 16 cases, and each starts its own simulator link. The
// USB converter link is tested here and not in LinkTest.
class IdentificationTest : public testing::TestWithParam<std::tuple<LinkKind, ModelCase>> {};

TEST_P(IdentificationTest, ModuleNameAsTheConnectionBuildsIt) {
    const auto& [link, model] = GetParam();
    ModuleLink m(link, model.args);
    ASSERT_EQ(m.conn->OpenCode(), 0) << ErrorText(link.kind, m.conn->OpenCode());
    std::string name;
    ASSERT_EQ(m.conn->ReadModuleName(1, name), 0);
    EXPECT_EQ(name, model.moduleName);
}

INSTANTIATE_TEST_SUITE_P(
    Models, IdentificationTest,
    testing::Combine(testing::Values(kUdp, kQuilinkPty, kModbusPty, kUsbConverterPty),
                     testing::Values(ModelCase{{"--model", "QX-7140C"}, "QX-7140C v.1.01"},
                                     ModelCase{{"--model", "QX-7145C"}, "QX-7145C v.1.02"},
                                     ModelCase{{}, "QX-7146C v.1.03"},
                                     ModelCase{{"--model", "QX-7145C", "--module-version", "2.1b"},
                                               "QX-7145C v.2.1b"})),
    [](const auto& info) {
        // The index keeps the names unique, because the same link name comes back for each model.
        return std::string(std::get<0>(info.param).name) + "_" + std::to_string(info.index);
    });

// --- settings ---------------------------------------------------------------------------------

TEST_P(LinkTest, CommunicationSettingsReadBackAsWrittenWhileOldOnesStayInForce) {
    ASSERT_NO_FATAL_FAILURE(Start());
    WriteAndReadBack(63, 9);
    WriteAndReadBack(62, 7);
    WriteAndReadBack(60, 2);
    WriteAndReadBack(59, GetParam().kind == 5 ? 0 : 1);
    // Stored only: until a restart the module still listens at address 1 with its old protocol.
    std::string name;
    // Register 63 already holds 9, yet the module must still answer at address 1.
    EXPECT_EQ(link_->conn->ReadModuleName(1, name), 0);
    EXPECT_EQ(name, "QX-7146C v.1.03");
}

TEST_P(LinkTest, InputsReadThroughTheNegationMask) {
    // The inputs are frozen so that the repeated reads below can be compared with exact values.
    ASSERT_NO_FATAL_FAILURE(Start({"--inputs", "0x12345678", "--freeze"}));
    const Reply raw = Cmd(ReadItem, 64);
    ASSERT_EQ(raw.status, 0) << Text(raw.status);
    // The lowest input byte comes first, in D2, and D1 carries no input data.
    EXPECT_EQ(raw.d[1], 0x78);
    EXPECT_EQ(raw.d[2], 0x56);
    EXPECT_EQ(raw.d[3], 0x34);
    EXPECT_EQ(raw.d[4], 0x12);

    WriteAndReadBack(33, 0xFF);
    WriteAndReadBack(36, 0x0F);
    WriteAndReadBack(39, 0x00);
    WriteAndReadBack(42, 0x80);
    // Registers 33, 36, 39 and 42 flip the input bytes from the lowest up by exclusive or: 78 with
    // FF gives 87, 56 with 0F gives 59, 34 with 00 stays 34, and 12 with 80 gives 92.
    EXPECT_EQ(ReadValue(ReadItem, 64), 0x92345987u);

    // Register 39 is left out because its mask is already 0.
    WriteAndReadBack(33, 0);
    WriteAndReadBack(36, 0);
    WriteAndReadBack(42, 0);
    EXPECT_EQ(ReadValue(ReadItem, 64), 0x12345678u);
}

// --- restart and status register --------------------------------------------------------------

TEST_P(LinkTest, RestartMovesTheModuleToItsNewAddress) {
    ASSERT_NO_FATAL_FAILURE(Start());
    WriteAndReadBack(63, 23);
    // The command goes to address 1 and is still acknowledged from there; the new address counts
    // from the next exchange on.
    const Reply restart = Cmd(WriteItem, 255, kRestartPattern);
    EXPECT_EQ(restart.status, 0) << Text(restart.status);

    std::string name;
    EXPECT_EQ(link_->conn->ReadModuleName(23, name), 0);
    EXPECT_EQ(name, "QX-7146C v.1.03");
    // The module must have left its old address, not just answer at both.
    const Reply old = Cmd(ReadIdentification, 0, {}, 1);
    EXPECT_EQ(old.status, kNoReply);
    EXPECT_EQ(Text(old.status), kNoReplyText);
}

TEST_P(LinkTest, StatusRegisterShowsPowerThenRestartUntilCleared) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(ReadValue(ReadStatus, 0), kStatusPwr);
    ASSERT_EQ(Cmd(WriteItem, 255, kRestartPattern).status, 0);
    // The power bit is still set although the register was read before, so reading does not clear
    // it. The restart adds its own bit, giving 0x30.
    EXPECT_EQ(ReadValue(ReadStatus, 0), kStatusPwr | kStatusRst);
    const Reply clear = Cmd(ClearStatus, 0);
    EXPECT_EQ(clear.status, 0) << Text(clear.status);
    // One ClearStatus removes both bits.
    EXPECT_EQ(ReadValue(ReadStatus, 0), 0u);
}

// --- counters ---------------------------------------------------------------------------------

TEST_P(LinkTest, CountersRunStopClearAndPreset) {
    ASSERT_NO_FATAL_FAILURE(Start());
    constexpr uint8_t cnt0 = 80, cnt1 = 81, cnt3 = 83;
    EXPECT_EQ(ReadValue(ReadItem, 112), 0u);
    // Bit n of item 112 runs counter 80 + n, so 0x9 starts counters 80 and 83 and leaves 81
    // stopped.
    ASSERT_EQ(Cmd(WriteItem, 112, Value32(0x9)).status, 0);
    EXPECT_EQ(ReadValue(ReadItem, 112), 0x9u);

    const uint32_t first = ReadValue(ReadItem, cnt3);
    // The module counts in 100 ms steps: wait for some to pass.
    std::this_thread::sleep_for(300ms);
    const uint32_t second = ReadValue(ReadItem, cnt3);
    EXPECT_GT(second, first);
    EXPECT_EQ(ReadValue(ReadItem, cnt1), 0u) << "a stopped counter counted";

    // Presetting a stopped counter allows an exact comparison; a running one could move on before
    // it is read.
    ASSERT_EQ(Cmd(WriteItem, cnt1, Value32(0xA1B2C3D4)).status, 0);
    EXPECT_EQ(ReadValue(ReadItem, cnt1), 0xA1B2C3D4u);

    // Stops the counters first, so that the values read before and after the clear can be compared
    // for equality.
    ASSERT_EQ(Cmd(WriteItem, 112, Value32(0)).status, 0);
    const uint32_t cnt0Stopped = ReadValue(ReadItem, cnt0);
    EXPECT_GT(cnt0Stopped, 0u);
    // Item 113 takes the same kind of mask. Bit 3 clears counter 83, while 80 must keep its count
    // and 81 its preset.
    ASSERT_EQ(Cmd(WriteItem, 113, Value32(1u << 3)).status, 0);
    EXPECT_EQ(ReadValue(ReadItem, cnt3), 0u);
    EXPECT_EQ(ReadValue(ReadItem, cnt0), cnt0Stopped) << "clear reached a counter outside its mask";
    EXPECT_EQ(ReadValue(ReadItem, cnt1), 0xA1B2C3D4u);
}

// --- commands the module refuses --------------------------------------------------------------

struct Refusal {
    const char* what;
    uint8_t command;
    uint8_t parameter;
    std::array<uint8_t, 5> d;
    uint8_t code;
    const char* text;
};

TEST_P(LinkTest, RefusedCommandsEndInTheLibraryCodeAndText) {
    // This model is chosen because it refuses the counter items, which the default model accepts
    // in the counter test.
    ASSERT_NO_FATAL_FAILURE(Start({"--model", "QX-7140C"}));
    const Refusal cases[] = {
        {"unknown identification part", ReadIdentification, 3, {}, 72, "Modul nezná položku nebo registr"},
        {"unknown command", 55, 0, {}, 71, "Modul nezná příkaz"},
        {"counter of a QX-7140C", ReadItem, 80, {}, 72, "Modul nezná položku nebo registr"},
        {"run mask of a QX-7140C", WriteItem, 112, Value32(1), 72, "Modul nezná položku nebo registr"},
        {"inputs are read-only", WriteItem, 64, Value32(1), 75, "Položka je určena jen pro čtení"},
        {"restart is write-only", ReadItem, 255, {}, 76, "Položka je určena jen pro zápis"},
        {"restart without its pattern",
         WriteItem,
         255,
         {'R', 'E', 'S', 'E', 'X'},
         74,
         "Modul odmítl restart"},
        {"speed code 9", WriteRegister, 0, RegisterData(62, 9), 73, "Hodnota je mimo rozsah"},
        {"unknown register", ReadRegister, 0, RegisterData(50), 72, "Modul nezná položku nebo registr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = Cmd(c.command, c.parameter, c.d);
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(Text(r.status), c.text);
        // Holds for the refusals with request data too, so the data sent must not come back as a
        // reply.
        EXPECT_EQ(r.d, (std::array<uint8_t, 5>{})) << "a failed command left data bytes";
    }
    // Neither the refused write nor the refused restart changed anything.
    EXPECT_EQ(Cmd(ReadRegister, 0, RegisterData(62)).d[3], 4);
    // A restart would have added the 0x20 bit.
    EXPECT_EQ(ReadValue(ReadStatus, 0), kStatusPwr);
}

// --- silence ----------------------------------------------------------------------------------

TEST_P(LinkTest, WrongAddressIsSilenceAndTheNextExchangeIsClean) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = Cmd(ReadIdentification, 0, {}, 2);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, kNoReply);
    EXPECT_EQ(Text(r.status), kNoReplyText);
    // An upper bound only: it catches a call that hangs, not one that gives up early.
    EXPECT_LT(took, TimeoutOf(GetParam()) + kMargin);

    std::string name;
    // A good exchange straight afterwards shows that the silence left nothing behind that disturbs
    // the next reply.
    EXPECT_EQ(link_->conn->ReadModuleName(1, name), 0);
    EXPECT_EQ(name, "QX-7146C v.1.03");
}

// Nobody answers any more: over UDP a loopback port nobody listens on, on the line a pseudo-terminal
// whose other end has closed.
TEST_P(LinkTest, ModuleGoneEndsInAnErrorWithinTheTimeout) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Stops the simulator while the connection stays open, so the failure shows up in the command
    // and not in opening.
    link_->sim->Stop();
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = Cmd(ReadIdentification, 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    // On a serial link the write itself fails once the other end is closed, hence 26. Over UDP the
    // library just gets no reply, hence 50.
    const uint8_t expected = GetParam().serial ? 26 : kNoReply;
    EXPECT_EQ(r.status, expected);
    EXPECT_EQ(Text(r.status), GetParam().serial ? "Chyba zápisu do sériového portu" : kNoReplyText);
    EXPECT_LT(took, TimeoutOf(GetParam()) + kMargin);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTest, kLinks, LinkName);

// --- damaged and forged UDP replies -----------------------------------------------------------

struct RelayCase {
    const char* name;
    // Gets the module's reply to change in place and a second datagram to fill in as the forgery.
    // Clearing the reply stands for its loss.
    UdpRelay::Tamper tamper;
    uint8_t status;
    const char* text;
};

class UdpReplyTest : public testing::TestWithParam<RelayCase> {};

// Reply datagram: transaction id (2), start, address, module status, D1..D5, check.
TEST_P(UdpReplyTest, LibraryJudgesTheReply) {
    // Port 0 leaves the choice of a free port to the system, and UdpPort() tells the relay which
    // one it was. The connection then opens the relay's port, so its traffic passes through the
    // relay.
    SimProcess sim(TRIVEX_QXSIM, {"--udp-port", "0", "--no-pty"});
    UdpRelay relay(sim.UdpPort(), GetParam().tamper);
    auto conn = Connection::OpenUdp(relay.Port());
    ASSERT_EQ(conn->OpenCode(), 0);

    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = conn->Command(1, ReadIdentification, 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(ErrorText(4, r.status), GetParam().text);
    EXPECT_LT(took, std::chrono::milliseconds(kUdpTimeoutMs) + kMargin);
    if (GetParam().status == 0) {
        // Also checked when a forgery comes first: that one carries 'E' and 'V' as D1 and D2, so
        // accepting it would fail here.
        EXPECT_EQ(r.d, (std::array<uint8_t, 5>{200, 'Q', 'X', '-', '7'}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, UdpReplyTest,
    testing::Values(
        RelayCase{"Intact", [](auto&, auto&) {}, 0, "V pořádku"},
        RelayCase{"CheckByte", [](auto& r, auto&) { r[10] ^= 0x01; }, 51, "Chybný kontrolní součet odpovědi"},
        RelayCase{"DataByte", [](auto& r, auto&) { r[6] ^= 0x20; }, 51, "Chybný kontrolní součet odpovědi"},
        RelayCase{"StartByte",
                  [](auto& r, auto&) {
                      r[2] = 0xA5;
                      // With the check made right again, the start byte is the only fault and the
                      // code must be 52 instead of 51.
                      FixReplyCheck(r);
                  },
                  52, "Chybný formát odpovědi"},
        RelayCase{"CutShort", [](auto& r, auto&) { r.pop_back(); }, 52, "Chybný formát odpovědi"},
        RelayCase{"OtherModule",
                  [](auto& r, auto&) {
                      r[3] = 9;
                      // A stale check would end in 51 before the address could matter.
                      FixReplyCheck(r);
                  },
                  53, "Odpověď z jiné adresy modulu"},
        RelayCase{"OtherTransaction", [](auto& r, auto&) { r[1] ^= 0xFF; }, kNoReply, kNoReplyText},
        RelayCase{"Lost", [](auto& r, auto&) { r.clear(); }, kNoReply, kNoReplyText},
        RelayCase{"ForgedFromAnotherPortFirst",
                  [](auto& r, auto& forged) {
                      forged = r;
                      // Bytes 5 and 6 are D1 and D2, replaced so that the forgery can be told from
                      // the real reply.
                      forged[5] = 'E';
                      forged[6] = 'V';
                      FixReplyCheck(forged);
                  },
                  0, "V pořádku"},
        RelayCase{"OnlyForgedFromAnotherPort",
                  [](auto& r, auto& forged) {
                      // An exact copy of the real reply, which is then dropped. Its source port
                      // alone must make the library ignore it.
                      forged = r;
                      r.clear();
                  },
                  kNoReply, kNoReplyText}),
    [](const auto& info) { return std::string(info.param.name); });

// --- card kinds -------------------------------------------------------------------------------

struct CardCase {
    uint8_t kind;
    int32_t code;
    const char* text;
};

class CardTest : public testing::TestWithParam<CardCase> {};

TEST_P(CardTest, InitFailsWithTheCardsText) {
    // Has to come before DriverInit, so that the driver libraries are looked for in the build's
    // own folder.
    DriverSetLibraryFolder(TRIVEX_BIN_DIR);
    TDriverParams params{};
    // Kind 1 gets a value in its first cell; the other kinds run with the whole block zero.
    params.cells[0] = GetParam().kind == 1 ? 0x300 : 0;
    // Starts nonzero so that the check for 0 shows that the failed call cleared it.
    uint32_t handle = 77;
    EXPECT_EQ(DriverInit(GetParam().kind, handle, params), GetParam().code);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(ErrorText(GetParam().kind, GetParam().code), GetParam().text);
}

// These cases expect a machine without the cards: each kind has its own code for a card that was
// not found.
INSTANTIATE_TEST_SUITE_P(Cards, CardTest,
                         testing::Values(CardCase{1, 40, "Karta DX-410 nebyla nalezena"},
                                         CardCase{2, 41, "Karta DX-1410 nebyla nalezena"},
                                         CardCase{6, 42, "Karta DX-1440Q nebyla nalezena"}),
                         [](const auto& info) { return "Kind" + std::to_string(info.param.kind); });

} // namespace
