// Where an option belongs: connection, subcommand, or the new module settings of config set.
#include "CtlArgs.h"

#include <gtest/gtest.h>

using namespace ctl;

TEST(CtlArgs, OptionsAfterConfigSetAreTheNewSettings) {
    const ParseResult r =
        ParseArgs({"--address", "200", "--speed", "19200", "--parity", "odd", "config", "set", "--address",
                   "5", "--speed", "9600", "--parity", "žádná", "--protocol", "quilink"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.verb, Verb::ConfigSet);
    EXPECT_EQ(r.command.conn.address, uint8_t{200});
    EXPECT_EQ(r.command.conn.speedIndex, 5);
    EXPECT_EQ(r.command.conn.parityIndex, 1);
    EXPECT_EQ(r.command.newAddress, uint8_t{5});
    EXPECT_EQ(r.command.newSpeedIndex, uint8_t{4});
    EXPECT_EQ(r.command.newParity, uint8_t{2});
    EXPECT_EQ(r.command.newProtocol, uint8_t{0});
}

TEST(CtlArgs, ConnectionOptionsAfterOtherSubcommands) {
    const ParseResult r = ParseArgs({"identify", "--address=17", "--kind", "Modbus COMx", "--com", "3"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.conn.address, uint8_t{17});
    EXPECT_EQ(r.command.conn.kind, uint8_t{5});
    EXPECT_EQ(r.command.conn.comPort, uint16_t{3});
    EXPECT_FALSE(r.command.newAddress);
}

TEST(CtlArgs, ScanListsKeepTheirOrderAndAllIsMostCommonFirst) {
    ParseResult r = ParseArgs({"scan", "--speeds", "19200,600", "--protocols", "modbus,quilink"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.speedIndexes, (std::vector<int32_t>{5, 0}));
    EXPECT_EQ(r.command.protocols, (std::vector<uint8_t>{1, 0}));
    r = ParseArgs({"scan", "--speeds", "all", "--parities", "all"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.speedIndexes, (std::vector<int32_t>{4, 5, 8, 7, 6, 3, 2, 1, 0}));
    EXPECT_EQ(r.command.parityIndexes, (std::vector<int32_t>{0, 2, 1}));
}

TEST(CtlArgs, CounterAndNegationValues) {
    ParseResult r = ParseArgs({"counter", "preset", "31", "-1"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.verb, Verb::CounterPreset);
    EXPECT_EQ(r.command.counter, 31);
    EXPECT_EQ(r.command.presetText, "-1");
    r = ParseArgs({"negation", "set", "0xFFFFFFFF"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.mask, 0xFFFFFFFFu);
}

TEST(CtlArgs, HelpForASubcommand) {
    const ParseResult r = ParseArgs({"watch", "--help"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.verb, Verb::Help);
    EXPECT_EQ(r.command.helpTopic, "watch");
}

TEST(CtlArgs, TimeOptionsReachTheirCommands) {
    ParseResult r = ParseArgs({"--timeout", "300", "scan", "--probe-timeout", "12"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.conn.timeoutMs, 300);
    EXPECT_EQ(r.command.probeTimeoutMs, 12);
    r = ParseArgs({"watch", "status", "--period", "750", "--count", "3", "--csv", "-"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.periodMs, 750);
    EXPECT_EQ(r.command.count, 3);
    EXPECT_EQ(r.command.csvPath, "-");
}
