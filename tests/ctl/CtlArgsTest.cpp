// Where an option belongs: connection, subcommand, or the new module settings of config set.
#include "CtlArgs.h"

#include <gtest/gtest.h>

using namespace ctl;

// Feeds argument lists to ParseArgs and compares the parsed command, or the error text, with what
// is expected; no driver or module takes part. A successful parse is asserted first, so the field
// checks run only on a command that was accepted. The accepted forms come first, then a table of
// refusals run through one parameterised test. Here the same option names stand on both sides of
// config set, with different values to show which side each field came from.
TEST(CtlArgs, OptionsAfterConfigSetAreTheNewSettings) {
    const ParseResult r =
        ParseArgs({"--address", "200", "--speed", "19200", "--parity", "odd", "config", "set", "--address",
                   "5", "--speed", "9600", "--parity", "žádná", "--protocol", "quilink"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.verb, Verb::ConfigSet);
    EXPECT_EQ(r.command.conn.address, uint8_t{200});
    // Speeds are compared as table indexes: 19200 gives 5 here and 9600 gives 4 below. Parity
    // works alike, with odd as 1 and žádná as 2.
    EXPECT_EQ(r.command.conn.speedIndex, 5);
    EXPECT_EQ(r.command.conn.parityIndex, 1);
    EXPECT_EQ(r.command.newAddress, uint8_t{5});
    EXPECT_EQ(r.command.newSpeedIndex, uint8_t{4});
    EXPECT_EQ(r.command.newParity, uint8_t{2});
    EXPECT_EQ(r.command.newProtocol, uint8_t{0});
}

// After identify, --address still describes the connection, so 17 lands in conn and newAddress
// stays unset. The name=value form and a kind given by its display name, with a space in it, are
// covered too.
TEST(CtlArgs, ConnectionOptionsAfterOtherSubcommands) {
    const ParseResult r = ParseArgs({"identify", "--address=17", "--kind", "Modbus COMx", "--com", "3"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.conn.address, uint8_t{17});
    EXPECT_EQ(r.command.conn.kind, uint8_t{5});
    EXPECT_EQ(r.command.conn.comPort, uint16_t{3});
    EXPECT_FALSE(r.command.newAddress);
}

// A given list keeps the order typed: 19200,600 becomes 5, 0. The word all expands to a fixed
// order instead, starting with 9600 (4) and 19200 (5), then 8 down to 6 and 3 down to 0.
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

// The -1 must be taken as a value although it starts with a dash, and it is kept as text. The mask
// sets all 32 bits, which a signed 32-bit parse would reject.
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

// The verb becomes Help and the subcommand moves to helpTopic, so watch is accepted without saying
// what to watch.
TEST(CtlArgs, HelpForASubcommand) {
    const ParseResult r = ParseArgs({"watch", "--help"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.verb, Verb::Help);
    EXPECT_EQ(r.command.helpTopic, "watch");
}

TEST(CtlArgs, VersionAloneOrBesideACommand) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"identify", "--version"}}) {
        const ParseResult r = ParseArgs(args);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.command.verb, Verb::Version) << args.size();
    }
    // Help wins: it also says how --version is spelt.
    const ParseResult r = ParseArgs({"--help", "--version"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.verb, Verb::Help);
}

// The two timeouts go to separate fields, and a lone dash is accepted as the value of --csv.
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

// Unlike config set, config get takes no new settings, so --port after it still belongs to the
// connection.
TEST(CtlArgs, JsonAndConnectionOptionsMayStandBeforeTheSubcommand) {
    const ParseResult r = ParseArgs({"--json", "--kind=lan", "config", "get", "--port", "5001"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.command.verb, Verb::ConfigGet);
    EXPECT_TRUE(r.command.json);
    EXPECT_EQ(r.command.conn.kind, uint8_t{4});
    EXPECT_EQ(r.command.conn.udpPort, 5001);
}

// Refusals that the parser alone decides, each with the text that tells the operator what to fix.
struct Refusal {
    std::vector<std::string> args;
    const char* error;
};

class CtlArgsRefused : public testing::TestWithParam<Refusal> {};

// The whole text is compared, so rewording a message in the parser means changing its row too.
TEST_P(CtlArgsRefused, WithItsText) {
    const ParseResult r = ParseArgs(GetParam().args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, GetParam().error);
}

// One bad item refuses a whole list, and the message quotes just that item: 9600,14400 names
// 14400. A lone comma is refused as well rather than read as an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtlArgsRefused,
    testing::Values(
        Refusal{{"--period", "5", "watch", "inputs"}, "Volba --period patří za příkaz watch"},
        Refusal{{"--protocol", "modbus", "config", "set"}, "Volba --protocol patří za příkaz config set"},
        Refusal{{"identify", "--speeds", "all"}, "Volba --speeds nepatří k příkazu identify"},
        Refusal{{"identify", "--address"}, "Chybí hodnota volby --address"},
        Refusal{{"identify", "extra"}, "Nadbytečný argument: extra"},
        Refusal{{"counter", "clear", "1", "2"}, "Nadbytečný argument: 2"},
        Refusal{{"counter", "preset", "3"}, "Příkaz counter: chybí hodnota přednastavení"},
        Refusal{{"watch", "everything"}, "Příkaz watch: chybí inputs, counters nebo status"},
        Refusal{{"negation", "set"}, "Příkaz negation: chybí maska negace (bit n = DINn), např. 0x0000FFFF"},
        Refusal{
            {"scan", "--speeds", "9600,14400"},
            "Neplatná hodnota volby --speeds: \"14400\" (all nebo seznam rychlostí v Bd, např. 9600,19200)"},
        Refusal{{"scan", "--parities", ","},
                "Neplatná hodnota volby --parities: \",\" (all nebo seznam z sudá, "
                "lichá, žádná)"},
        Refusal{{"--euart", "5", "identify"}, "Neplatná hodnota volby --euart: \"5\" (1 až 4)"}));
