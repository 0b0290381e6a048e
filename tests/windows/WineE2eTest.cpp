// The real driver libraries as Windows loads them, against the module simulator running beside wine:
// KNX1410 over loopback UDP, KSER410 and KMSER410 on COM ports that wine links to the simulator's
// pseudo-terminals. scripts/windows-check.sh starts the simulators and names the port and the COM
// numbers in TRIVEX_E2E_UDP_PORT, TRIVEX_E2E_QUILINK_COM and TRIVEX_E2E_MODBUS_COM.
#include "data/Dekl.h"
#include "drivers/Kdrv410.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

constexpr uint8_t kAddress = 1;
constexpr uint8_t kAbsentAddress = 99;
constexpr int32_t kSerialTimeoutMs = 500;
constexpr uint8_t kNoReply = 50;
const char* const kNoReplyText = "Modul neodpovídá";

struct Link {
    const char* name;
    uint8_t kind;
    const char* variable; // the environment variable that names the UDP port or the COM number
    int32_t parity;       // what DriverSetConfig passes (the Modbus library's parity code)
};

int32_t Setting(const char* variable) {
    const char* text = std::getenv(variable);
    int32_t value = 0;
    return text != nullptr && StrToInt32(text, value) ? value : 0;
}

class WineLink : public testing::TestWithParam<Link> {
  protected:
    void SetUp() override {
        const int32_t setting = Setting(GetParam().variable);
        ASSERT_GT(setting, 0) << GetParam().variable
                              << " is not set: scripts/windows-check.sh runs this test";
        data_.IpAddress = "127.0.0.1";
        data_.UdpPort = static_cast<uint32_t>(setting);
        data_.UdpTimeout = 1000;
        data_.IpVersion = 4;
        TDriverParams params{};
        if (GetParam().kind == 4) {
            params = LanDriverParams(data_);
        } else {
            params.cells[0] = setting;
        }
        const int32_t init = DriverInit(GetParam().kind, handle_, params);
        ASSERT_EQ(init, 0) << Text(init);
        open_ = true;
        const int32_t set =
            DriverSetConfig(GetParam().kind, handle_, 9600, kSerialTimeoutMs, 2, GetParam().parity);
        ASSERT_EQ(set, 0) << Text(set);
    }
    void TearDown() override {
        if (open_) {
            EXPECT_EQ(DriverDone(GetParam().kind, handle_), 0);
        }
    }

    struct Reply {
        uint8_t status = 0;
        std::array<uint8_t, 5> d{};
    };
    Reply Command(uint8_t address, uint8_t command, uint8_t parameter, std::array<uint8_t, 5> d = {}) {
        Reply r;
        r.d = d;
        TCellArray reply{};
        ModuleCommand(GetParam().kind, handle_, address, command, parameter, r.d[0], r.d[1], r.d[2], r.d[3],
                      r.d[4], r.status, reply);
        return r;
    }
    std::string Text(int32_t code) {
        TCellArray text{};
        DriverErrorText(GetParam().kind, code, text);
        return BufferToText(text);
    }

    TData data_; // holds the IP text that the kind-4 block points at
    uint32_t handle_ = 0;
    bool open_ = false;
};

TEST_P(WineLink, IdentifiesTheModule) {
    std::string name;
    for (uint8_t part = 0; part < 3; ++part) {
        const Reply r = Command(kAddress, ReadIdentification, part);
        ASSERT_EQ(r.status, 0) << Text(r.status);
        for (size_t i = 1; i <= 4; ++i)
            name += static_cast<char>(r.d[i]);
        if (part == 1)
            name += " v.";
    }
    EXPECT_EQ(name, "QX-7146C v.1.03");
}

TEST_P(WineLink, WritesARegisterAndReadsItBack) {
    constexpr uint8_t reg = 33; // negation of DIN0..DIN7
    for (const uint8_t value : {0xA5, 0x00}) {
        const Reply w = Command(kAddress, WriteRegister, 0, {0, reg, reg, value, value});
        ASSERT_EQ(w.status, 0) << Text(w.status);
        const Reply r = Command(kAddress, ReadRegister, 0, {0, reg, reg, 0, 0});
        ASSERT_EQ(r.status, 0) << Text(r.status);
        EXPECT_EQ(r.d[3], value);
    }
}

TEST_P(WineLink, SilenceEndsInTheTimeOutAndItsText) {
    const Reply r = Command(kAbsentAddress, ReadRegister, 0, {0, 63, 63, 0, 0});
    EXPECT_EQ(r.status, kNoReply);
    EXPECT_EQ(r.d, (std::array<uint8_t, 5>{}));
    EXPECT_EQ(Text(r.status), kNoReplyText);
    // The line is usable again right after.
    EXPECT_EQ(Command(kAddress, ReadIdentification, 0).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, WineLink,
                         testing::Values(Link{"LanUdp", 4, "TRIVEX_E2E_UDP_PORT", 0},
                                         Link{"QuilinkCom", 0, "TRIVEX_E2E_QUILINK_COM", 0},
                                         Link{"ModbusCom", 5, "TRIVEX_E2E_MODBUS_COM", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
