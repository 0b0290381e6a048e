// The gateway's configuration reader: a full file read into its values, and faulty files, each
// refused with the line and key of every fault.
#include "Config.h"

#include "TempDir.h"

#include "platform/Codepage.h"

#include <gtest/gtest.h>

namespace {

using trivexd::ConfigError;
using trivexd::GatewayConfig;
using trivexd::HttpServesIpv6;
using trivexd::LoadConfig;

// Writes the text as it is, byte for byte, so a test chooses the encoding. The folder lives for
// this call alone; the tests look at config and the errors, not at the file.
std::vector<ConfigError> Load(const std::string& text, GatewayConfig& config) {
    testutil::TempDir dir;
    dir.Write("trivexd.ini", text);
    return LoadConfig(dir / "trivexd.ini", config);
}

// Sets nearly every key to something other than its default, so a key that is read but not stored
// would show. The third module gives only the required ones. "LAN" against "lan" and "ano" for yes
// are deliberate variants of spelling.
const char* const kGood = R"(; two lines, three modules
[server]
listen = ::1
port = 1502
max-clients = 20
idle-timeout = 5000

[line lan]
kind = NX-1410
ip = 127.0.0.1
port = 5001
timeout = 300
write-timeout = 1500

[line serial]
kind = Modbus COMx
com = 2
speed = 19200
parity = none

[module vstupy]
line = LAN
address = 1
unit = 10
inputs-period = 50
writes = ano

[module citace]
line = serial
address = 1
unit = 11
counters-period = 2000
status-period = 1000
offline-retry = 3000
write-timeout = 800
write-queue = 4

[module druhy]
line = lan
address = 2
unit = 12
)";

TEST(GatewayConfig, ReadsEveryValue) {
    GatewayConfig c;
    const auto errors = Load(kGood, c);
    // The message after << is evaluated only when the check fails, so errors[0] is not touched
    // while the list is empty. The other tests here use the same form.
    ASSERT_TRUE(errors.empty()) << errors[0].line << " " << errors[0].key << " " << errors[0].text;
    EXPECT_EQ(c.server.listen, "::1");
    EXPECT_EQ(c.server.port, 1502);
    EXPECT_EQ(c.server.maxClients, 20u);
    EXPECT_EQ(c.server.idleTimeoutMs, 5000u);
    ASSERT_EQ(c.lines.size(), 2u);
    // A kind may be written by name and is stored as the driver's number: "NX-1410" gives 4 and
    // "Modbus COMx" gives 5.
    EXPECT_EQ(c.lines[0].kind, 4);
    EXPECT_EQ(c.lines[0].ip, "127.0.0.1");
    EXPECT_EQ(c.lines[0].udpPort, 5001);
    EXPECT_EQ(c.lines[0].timeoutMs, 300);
    EXPECT_EQ(c.lines[0].writeTimeoutMs, 1500u);
    EXPECT_EQ(c.lines[1].kind, 5);
    EXPECT_EQ(c.lines[1].com, 2);
    // Speed and parity are kept as positions in their tables, counted from 0: 19200 is entry 5 and
    // "none" is entry 2.
    EXPECT_EQ(c.lines[1].speedIndex, 5);
    EXPECT_EQ(c.lines[1].parityIndex, 2);
    ASSERT_EQ(c.modules.size(), 3u);
    EXPECT_EQ(c.modules[0].lineIndex, 0u); // line names ignore letter case, as section names do
    EXPECT_EQ(c.modules[0].unitId, 10);
    EXPECT_EQ(c.modules[0].inputsPeriodMs, 50u);
    EXPECT_TRUE(c.modules[0].writes);
    EXPECT_EQ(c.modules[1].lineIndex, 1u);
    // Writing to a module has to be allowed for each module separately; without the key it stays
    // off.
    EXPECT_FALSE(c.modules[1].writes);
    EXPECT_EQ(c.modules[1].countersPeriodMs, 2000u);
    EXPECT_EQ(c.modules[1].statusPeriodMs, 1000u);
    EXPECT_EQ(c.modules[1].offlineRetryMs, 3000u);
    EXPECT_EQ(c.modules[1].writeTimeoutMs, 800u);
    EXPECT_EQ(c.modules[1].writeQueue, 4u);
    EXPECT_EQ(c.modules[2].address, 2);
}

// Windows-1250 has no ³: the unit m3 is the m³ that Home Assistant's water class takes.
TEST(GatewayConfig, ReadsTheEntityKeysOfAModule) {
    GatewayConfig c;
    // The two escapes are Windows-1250 letters, F8 for ř and EC for ě. The literal is broken after
    // F8 because the following "e" is a hexadecimal digit and would be taken into the escape.
    // Neither byte forms valid UTF-8 with the letter behind it, so the reader falls back to
    // Windows-1250.
    const auto errors = Load("[line a]\nkind = com\n[module m]\nline = a\naddress = 1\nunit = 1\n"
                             "din3-name = Dve\xF8"
                             "e kotelny\ndin3-class = door\ncnt0-name = Vodom\xEC"
                             "r\n"
                             "cnt0-unit = m3\ncnt0-scale = 0.001\ncnt0-class = water\ncnt31-name = Impulzy\n",
                             c);
    ASSERT_TRUE(errors.empty()) << errors[0].line << " " << errors[0].key << " " << errors[0].text;
    const trivexd::mqtt::ModuleEntities& e = c.modules.at(0).entities;
    EXPECT_EQ(e.inputs[3].name, "Dveře kotelny");
    EXPECT_EQ(e.inputs[3].deviceClass, "door");
    // An input without keys keeps an empty name. Together with input 3 this shows that the number
    // in the key is the index itself, with no shift by one; counter 31 below checks the upper end.
    EXPECT_EQ(e.inputs[2].name, "");
    EXPECT_EQ(e.counters[0].name, "Vodoměr");
    EXPECT_EQ(e.counters[0].unit, "m³");
    // The scale stays text as it was written, so it is not changed by a conversion to binary
    // floating point.
    EXPECT_EQ(e.counters[0].scale, "0.001");
    EXPECT_EQ(e.counters[0].deviceClass, "water");
    EXPECT_EQ(e.counters[31].name, "Impulzy");
}

TEST(GatewayConfig, DefaultsListenOnLoopbackOnly) {
    GatewayConfig c;
    // The smallest file that loads: one line with a kind, and one module with its line, address
    // and unit. The tests below build on the same text.
    ASSERT_TRUE(Load("[line a]\nkind = com\n[module m]\nline = a\naddress = 1\nunit = 1\n", c).empty());
    EXPECT_EQ(c.server.listen, "127.0.0.1");
    EXPECT_FALSE(c.modules[0].writes);
    EXPECT_EQ(c.lines[0].writeTimeoutMs, 2000u);
    // Zero means that the module sets no limit of its own, and then the 2000 ms of its line apply.
    EXPECT_EQ(c.modules[0].writeTimeoutMs, 0u) << "the line's";
    EXPECT_EQ(c.modules[0].writeQueue, 16u);
}

// The HTTP side is off without its section; with it, loopback unless said otherwise.
TEST(GatewayConfig, HttpIsOffUnlessConfiguredAndOnLoopbackByDefault) {
    const std::string tail =
        "[line a]\nkind = com\n" + std::string("[module m]\nline = a\naddress = 1\nunit = 1\n");
    struct Case {
        const char* text;
        bool enabled;
        const char* listen;
        uint16_t port;
    };
    // No section, an empty section and a section with a port. The last one also shows that section
    // names ignore letter case and that the port may be hexadecimal: 0x1F91 is 8081.
    for (const Case& k : {Case{"", false, "127.0.0.1", 8080}, Case{"[http]\n", true, "127.0.0.1", 8080},
                          Case{"[HTTP]\nport = 0x1F91\n", true, "127.0.0.1", 8081}}) {
        GatewayConfig c;
        const auto errors = Load(k.text + tail, c);
        ASSERT_TRUE(errors.empty()) << k.text << ": " << errors[0].key << " " << errors[0].text;
        // Address and port are filled in even while the HTTP side is off, so enabled is the value
        // to ask before using them.
        EXPECT_EQ(c.http.enabled, k.enabled) << k.text;
        EXPECT_EQ(c.http.listen, k.listen) << k.text;
        EXPECT_EQ(c.http.port, k.port) << k.text;
    }
    {
        GatewayConfig c;
        ASSERT_TRUE(Load(tail, c).empty());
        EXPECT_EQ(c.http.webRoot, "") << "beside the executable";
        EXPECT_EQ(c.http.eventStreams, 8u);
        // Loads into the object that already holds the defaults, so the new values must replace
        // the old ones.
        ASSERT_TRUE(Load("[http]\nweb-root = /usr/share/konzole\nevent-streams = 2\n" + tail, c).empty());
        EXPECT_EQ(c.http.webRoot, "/usr/share/konzole");
        EXPECT_EQ(c.http.eventStreams, 2u);
    }
    // IPv6 loopback where the HTTP library can listen on it; else refused at once, not at start.
    {
        GatewayConfig c;
        const auto errors = Load("[http]\nlisten = ::1\nport = 0\n" + tail, c);
        // Whether ::1 is accepted depends on the HTTP library the program is built with, so both
        // outcomes are checked. The refusal has to name the reason and also a setting that works.
        if (HttpServesIpv6()) {
            EXPECT_TRUE(errors.empty()) << errors[0].text;
            EXPECT_EQ(c.http.listen, "::1");
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].key, "listen");
            EXPECT_NE(errors[0].text.find("IPv6"), std::string::npos) << errors[0].text;
            EXPECT_NE(errors[0].text.find("listen = 127.0.0.1"), std::string::npos) << errors[0].text;
        }
    }
    // Beyond loopback: refused, saying why and what to set.
    GatewayConfig c;
    const auto errors = Load("[http]\nlisten = 0.0.0.0\n" + tail, c);
    // Exactly one error: the address is refused once, with the missing login as its reason and the
    // loopback address as the way out.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find("přihlášení"), std::string::npos) << errors[0].text;
    EXPECT_NE(errors[0].text.find("listen = 127.0.0.1"), std::string::npos) << errors[0].text;
}

// One number notation in every section, [mqtt] included: decimal with a sign, or hexadecimal.
TEST(GatewayConfig, EverySectionReadsNumbersAlike) {
    GatewayConfig c;
    // The dollar sign is a second mark for hexadecimal. 0x5DE is 1502, 0x22B3 is 8883, $1E is 30
    // and $0A is 10, while +2 is plain 2.
    const auto errors =
        Load("[server]\nport = 0x5DE\n[mqtt]\nhost = 127.0.0.1\nport = 0x22B3\nkeepalive = $1E\n"
             "[line a]\nkind = com\ncom = +2\n[module m]\nline = a\naddress = 1\nunit = $0A\n",
             c);
    ASSERT_TRUE(errors.empty()) << errors[0].line << " " << errors[0].key << " " << errors[0].text;
    EXPECT_EQ(c.server.port, 1502);
    EXPECT_EQ(c.mqtt.port, 8883);
    EXPECT_EQ(c.mqtt.keepAliveS, 30);
    EXPECT_EQ(c.lines[0].com, 2);
    EXPECT_EQ(c.modules[0].unitId, 10);
}

struct BadCase {
    const char* what;
    const char* text;
    // Lines count from 1, and 0 stands for a fault of the file as a whole, such as a file without
    // any module. For a fault of a section header the key is empty.
    int line;
    const char* key;
};

const char* const kTail = "[module m]\nline = a\naddress = 1\nunit = 1\n";

TEST(GatewayConfig, NamesLineAndKeyOfEachFault) {
    const std::string lineA = "[line a]\nkind = com\n";
    const std::vector<std::pair<std::string, BadCase>> cases = {
        {"[line a]\nkind = rs485\n" + std::string(kTail), {"unknown kind", nullptr, 2, "kind"}},
        {lineA + kTail + "[module n]\nline = a\naddress = 2\nunit = 1\n",
         {"duplicate unit", nullptr, 10, "unit"}},
        {lineA + "[module m]\nline = a\naddress = 300\nunit = 1\n", {"address 300", nullptr, 5, "address"}},
        {lineA + "[module m]\nline = b\naddress = 1\nunit = 1\n", {"missing line", nullptr, 4, "line"}},
        {lineA + "[module m]\naddress = 1\nunit = 1\n", {"no line key", nullptr, 3, "line"}},
        {lineA + kTail + "[module n]\nline = a\naddress = 1\nunit = 2\n",
         {"address twice on a line", nullptr, 9, "address"}},
        {lineA + "[module m]\nline = a\naddress = 1\nunit = 0\n", {"broadcast unit", nullptr, 6, "unit"}},
        {lineA + "speeed = 9600\n" + kTail, {"misspelt key", nullptr, 3, "speeed"}},
        {lineA + "speed = 9601\n" + kTail, {"speed not in the table", nullptr, 3, "speed"}},
        {lineA + "parity = mark\n" + kTail, {"parity", nullptr, 3, "parity"}},
        {"[line a]\nkind = lan\n" + std::string(kTail), {"LAN without ip", nullptr, 1, "ip"}},
        {lineA + kTail + "writes = maybe\n", {"writes", nullptr, 7, "writes"}},
        {lineA + kTail + "unit = 2\n", {"key twice", nullptr, 7, "unit"}},
        {"[server]\nport = 70000\n" + lineA + kTail, {"server port", nullptr, 2, "port"}},
        {"[server]\nlisten = localhost\n" + lineA + kTail, {"listen not numeric", nullptr, 2, "listen"}},
        {"[gateway]\n" + lineA + kTail, {"unknown section", nullptr, 1, ""}},
        {"kind = com\n" + lineA + kTail, {"key outside a section", nullptr, 1, "kind"}},
        {lineA + lineA + kTail, {"section twice", nullptr, 3, ""}},
        {lineA, {"no module", nullptr, 0, ""}},
        {"[mqtt]\nhost = 127.0.0.1\n" + lineA + "[module gateway]\nline = a\naddress = 1\nunit = 1\n",
         {"the gateway's own topic level", nullptr, 5, ""}},
        {"[mqtt]\nhost = 127.0.0.1\n" + lineA + "[module a+b]\nline = a\naddress = 1\nunit = 1\n",
         {"no topic level", nullptr, 5, ""}},
        // A broker refuses every publish under a "$" level; a control character makes topics that no
        // entity can be bound to; names that one discovery node id serves overwrite each other.
        {"[mqtt]\nhost = 127.0.0.1\nprefix = $trivex\n" + lineA + kTail, {"$ prefix", nullptr, 3, "prefix"}},
        {"[mqtt]\nhost = 127.0.0.1\ndiscovery-prefix = $ha\n" + lineA + kTail,
         {"$ discovery prefix", nullptr, 3, "discovery-prefix"}},
        {"[mqtt]\nhost = 127.0.0.1\n" + lineA + "[module kot\telna]\nline = a\naddress = 1\nunit = 1\n",
         {"TAB in a module name", nullptr, 5, ""}},
        {"[mqtt]\nhost = 127.0.0.1\n" + lineA +
             "[module kot\x7f"
             "elna]\nline = a\naddress = 1\nunit = 1\n",
         {"DEL in a module name", nullptr, 5, ""}},
        {"[mqtt]\nhost = 127.0.0.1\n" + lineA + "[module kot elna]\nline = a\naddress = 1\nunit = 1\n" +
             "[module kot_elna]\nline = a\naddress = 2\nunit = 2\n",
         {"one discovery node for two modules", nullptr, 9, ""}},
        // What Home Assistant would refuse or show wrong.
        {lineA + kTail + "din3-class = dveře\n",
         {"input class not Home Assistant's", nullptr, 7, "din3-class"}},
        {lineA + kTail + "din32-name = x\n", {"no input 32", nullptr, 7, "din32-name"}},
        {lineA + kTail + "din0-name = \n", {"empty input name", nullptr, 7, "din0-name"}},
        {lineA + kTail + "cnt0-scale = 0,001\n", {"decimal comma", nullptr, 7, "cnt0-scale"}},
        {lineA + kTail + "cnt0-scale = 0\n", {"zero scale", nullptr, 7, "cnt0-scale"}},
        {lineA + kTail + "cnt0-scale = -1\n", {"negative scale", nullptr, 7, "cnt0-scale"}},
        {lineA + kTail + "cnt0-class = temperature\n", {"no total class", nullptr, 7, "cnt0-class"}},
        {lineA + kTail + "cnt0-unit = kWh\ncnt0-class = water\n",
         {"unit of another class", nullptr, 8, "cnt0-class"}},
        {lineA + kTail + "cnt0-class = energy\n", {"class without unit", nullptr, 7, "cnt0-class"}},
        {"[line a]\nkind = com\ncom = 3\n[line b]\nkind = modbus\ncom = 3\n" + std::string(kTail),
         {"one COM port for two lines", nullptr, 6, "com"}},
        {"[line a]\nkind = com\n[line b]\nkind = 5\n" + std::string(kTail),
         {"COM1 by default for two lines", nullptr, 3, "com"}},
        {"[line a]\nkind = usb\n[line b]\nkind = usb\n" + std::string(kTail),
         {"one converter for two lines", nullptr, 4, "kind"}},
        {"[http]\nport = 65536\n" + lineA + kTail, {"http port", nullptr, 2, "port"}},
        {"[http]\nlisten = localhost\n" + lineA + kTail, {"http listen not numeric", nullptr, 2, "listen"}},
        {"[http]\nlisten = 0.0.0.0\n" + lineA + kTail, {"http beyond loopback", nullptr, 2, "listen"}},
        {"[http]\nport = 8080\nlisten = 192.0.2.1\n" + lineA + kTail,
         {"http on another address", nullptr, 3, "listen"}},
        {"[http]\nlisten = ::\n" + lineA + kTail, {"http on every IPv6 address", nullptr, 2, "listen"}},
        {"[http]\nroot = /var/www\n" + lineA + kTail, {"unknown http key", nullptr, 2, "root"}},
        {"[http]\nweb-root = web\n" + lineA + kTail, {"relative web root", nullptr, 2, "web-root"}},
        {"[http]\nweb-root = \n" + lineA + kTail, {"empty web root", nullptr, 2, "web-root"}},
        {"[http]\nevent-streams = 0\n" + lineA + kTail, {"no event stream", nullptr, 2, "event-streams"}},
        {"[http]\nevent-streams = 65\n" + lineA + kTail,
         {"too many event streams", nullptr, 2, "event-streams"}},
    };
    for (const auto& [text, c] : cases) {
        // Fresh for each case, so that nothing read from one faulty file reaches the next.
        GatewayConfig config;
        const auto errors = Load(text, config);
        ASSERT_FALSE(errors.empty()) << c.what;
        bool found = false;
        // The expected fault may stand anywhere in the list, because one mistake can bring others
        // with it: a line with an unknown kind, for example, is still referred to by its module.
        for (const ConfigError& e : errors)
            found = found || (e.line == c.line && e.key == c.key);
        EXPECT_TRUE(found) << c.what << ": first error " << errors[0].line << " „" << errors[0].key << "“ "
                           << errors[0].text;
    }
}

TEST(GatewayConfig, EveryFaultOfAFileIsReported) {
    GatewayConfig c;
    const auto errors = Load("[line a]\nkind = rs485\n[module m]\nline = b\naddress = 300\nunit = 1\n", c);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].key, "kind");
    EXPECT_EQ(errors[1].key, "address");
    EXPECT_EQ(errors[2].key, "line");
}

// Faults of the file's form: each its own single error, and nothing of the file reaches the
// terminal raw.
TEST(GatewayConfig, FormFaultsAreNamedOnceAndPrintedSafely) {
    const std::string lineA = "[line a]\nkind = com\n";
    struct Case {
        const char* what;
        std::string text;
        int line;
        const char* says;
    };
    // The values in says are what the printed error must contain: a control byte written out as a
    // backslash, x and two digits, and a C1 character as a backslash, u and four digits. Some
    // literals are split because the next character, such as the "c" of "com", is a hexadecimal
    // digit and would lengthen the escape.
    const Case cases[] = {
        {"header without its bracket", lineA + "[module m\nline = a\naddress = 1\nunit = 1\n", 3, "]"},
        {"escape sequence in a value",
         "[line a]\nkind = \x1B[2J\x07"
         "com\n" +
             std::string(kTail),
         2, "\\x1B[2J\\x07com"},
        {"escape sequence in a key", lineA + "\x1B]0;x\x07 = 1\n" + kTail, 3, "\\x1B]0;x\\x07"},
        {"escape sequence in a header", lineA + kTail + "[\x1B[31m]\n", 7, "[\\x1B[31m]"},
        // U+009B, the one-character CSI, in a file that is UTF-8 (č makes it so).
        {"C1 control in a UTF-8 file",
         "; čerpadlo\n[line a]\nkind = \xC2\x9B"
         "2J\n" +
             std::string(kTail),
         3, "\\u009B2J"},
    };
    for (const Case& c : cases) {
        GatewayConfig config;
        const auto errors = Load(c.text, config);
        // One error and no more: a broken header must not bring further faults for the keys that
        // follow it.
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0].line, c.line) << c.what;
        const std::string shown = trivexd::FormatError("t.ini", errors[0]);
        EXPECT_NE(shown.find(c.says), std::string::npos) << c.what << ": " << shown;
        // Looks at the whole message and not just at the quoted part, byte by byte, for anything a
        // terminal would act on.
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto ch = static_cast<unsigned char>(shown[i]);
            EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << c.what << ": " << shown;
            // The C1 controls U+0080 to U+009F are two bytes in UTF-8, C2 followed by 80 to 9F, so
            // a byte has to be judged with its neighbour. At the end of the text 0 stands in,
            // which matches nothing. Letters such as č begin with another byte and pass.
            const auto next = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
            EXPECT_FALSE(ch == 0xC2 && next >= 0x80 && next <= 0x9F)
                << c.what << ": a C1 control in " << shown;
        }
    }
}

// An editor working in UTF-8 may start the file with a byte-order mark.
TEST(GatewayConfig, ByteOrderMarkIsSkipped) {
    GatewayConfig c;
    // The mark is placed directly before the first header. If it were kept as text, "[server]"
    // would not be seen at the start of its line and the port would not be read.
    const auto errors =
        Load("\xEF\xBB\xBF[server]\nport = 1502\n[line a]\nkind = com\n" + std::string(kTail), c);
    EXPECT_TRUE(errors.empty()) << trivexd::FormatError("t.ini", errors.at(0));
    EXPECT_EQ(c.server.port, 1502);
}

// The gateway's own file may be written in UTF-8 (with or without the mark) or in Windows-1250:
// a Czech module and line name reads the same from each.
TEST(GatewayConfig, CzechNamesReadAlikeInEitherEncoding) {
    // The module refers to its line in another letter case, and both names contain a Czech letter,
    // so the match has to work after the conversion as well.
    const std::string utf8 = "; čerpadla v kotelně\n[line sklep-čerpadla]\nkind = com\n"
                             "[module Čerpadlo kotle č. 2]\nline = SKLEP-čerpadla\naddress = 1\nunit = 1\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The three files differ in their bytes alone. The last is made from the UTF-8 text by the
    // platform's own conversion, so all of them must give the same names.
    for (const Case& c : {Case{"UTF-8", utf8}, Case{"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8},
                          Case{"Windows-1250", platform::Utf8ToCp1250(utf8)}}) {
        GatewayConfig config;
        const auto errors = Load(c.bytes, config);
        ASSERT_TRUE(errors.empty()) << c.what << ": " << trivexd::FormatError("t.ini", errors.at(0));
        ASSERT_EQ(config.modules.size(), 1u) << c.what;
        EXPECT_EQ(config.modules[0].name, "Čerpadlo kotle č. 2") << c.what;
        // The module keeps the line's name as its own key spells it, while the line keeps the
        // spelling of its header. The match ignores case but changes neither.
        EXPECT_EQ(config.modules[0].line, "SKLEP-čerpadla") << c.what;
        EXPECT_EQ(config.lines.at(0).name, "sklep-čerpadla") << c.what;
    }
    // Not valid UTF-8 (a Windows-1250 letter among UTF-8 ones): the whole file is Windows-1250.
    GatewayConfig config;
    // E8 is č in Windows-1250, and in UTF-8 it would need continuation bytes, which the "e" after
    // it is not. The rest of the file is then read as Windows-1250 too. Its names come out
    // garbled, but in the same way in the header and in the reference, so the file still loads.
    ASSERT_TRUE(Load(std::string("; \xE8") + "erpadlo\n" + utf8, config).empty());
    EXPECT_EQ(config.lines.at(0).euart, 0) << "EUART1 without the key";
}

// A serial line whose device is not there is a warning at the com key (or the header without
// one), never an error; the other kinds have no device to look for.
TEST(GatewayConfig, MissingSerialDeviceIsAWarning) {
    testutil::TempDir dir;
    // An ordinary empty file is enough for a device, because just its existence matters here;
    // tty-gone is never created.
    dir.Write("tty-here", "");
    const std::string here = (dir / "tty-here").string();
    const std::string gone = (dir / "tty-gone").string();
    GatewayConfig config;
    const auto errors =
        Load("[line here]\nkind = com\ncom = 5\n[line gone]\nkind = modbus\nspeed = 19200\ncom = 2\n"
             "[line net]\nkind = lan\nip = 127.0.0.1\n[line nokey]\nkind = com\n"
             "[line card]\nkind = euart\n[module m]\nline = here\naddress = 1\nunit = 1\n",
             config);
    // The missing device must not appear among the errors. LoadConfig succeeds and DeviceWarnings
    // is asked separately.
    ASSERT_TRUE(errors.empty()) << errors[0].text;
    // Stands in for the mapping from COM numbers to device paths: 5 leads to a file that exists, 2
    // to one that does not, and other numbers have no mapping. A serial line without a com key
    // asks for COM1 and so falls into the last group.
    const auto warnings = trivexd::DeviceWarnings(config, [&](int com) -> std::optional<std::string> {
        if (com == 5)
            return here;
        if (com == 2)
            return gone;
        return std::nullopt;
    });
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].line, 7);
    EXPECT_EQ(warnings[0].key, "com");
    EXPECT_NE(warnings[0].text.find("COM2 = " + gone + " neexistuje"), std::string::npos) << warnings[0].text;
    EXPECT_NE(warnings[0].text.find("„gone“"), std::string::npos) << warnings[0].text;
    EXPECT_EQ(warnings[1].line, 11) << "the header of a line without a com key";
    EXPECT_NE(warnings[1].text.find("COM1 nemá zařízení"), std::string::npos) << warnings[1].text;
}

TEST(GatewayConfig, MissingOrUnreadableFileIsAnError) {
    testutil::TempDir dir;
    GatewayConfig c;
    for (const auto& path : {dir / "none.ini", dir.Path()}) {
        const auto errors = LoadConfig(path, c);
        ASSERT_EQ(errors.size(), 1u) << path;
        EXPECT_EQ(errors[0].line, 0);
        EXPECT_NE(trivexd::FormatError(path, errors[0]).find(path.string()), std::string::npos);
    }
}

} // namespace

// [http]'s users file: read through the same owner-only check as the MQTT password, each fault
// named by the key's line and the file's own line; beyond loopback, a login and HTTPS.
TEST(GatewayConfig, HttpUsersFileIsCheckedAndRequiredBeyondLoopback) {
    const std::string tail = "[line a]\nkind = com\n[module m]\nline = a\naddress = 1\nunit = 1\n";
    const std::string hash = "$6$abcdefgh12345678$YKhkdHY/YHnAynIXAPvZSNE0Lhh4BsWqTd0pXvyrc3/"
                             "pb9OUspexGLKe5xFNhLuksRi75Z9WXS8ne6xzLhe2j/";
    testutil::TempDir dir;
    const auto users = (dir / "users").string();
    const auto load = [&](const std::string& http, std::vector<ConfigError>& errors) {
        GatewayConfig c;
        dir.Write("trivexd.ini", "[http]\n" + http + tail);
        errors = LoadConfig(dir / "trivexd.ini", c);
        return c;
    };
    std::vector<ConfigError> errors;

    dir.Write("users", "adam:operator:" + hash + "\neva:viewer:" + hash + "\n");
    // Owner read and write is the most the check accepts. It has to be set explicitly, because the
    // mode of a new file depends on the process's umask.
    std::filesystem::permissions(users,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    GatewayConfig c = load("users-file = " + users + "\n", errors);
    ASSERT_TRUE(errors.empty()) << errors[0].text;
    ASSERT_EQ(c.http.users.size(), 2u);
    // Entries keep the order of the file, so the second one is eva, whose role is viewer.
    EXPECT_EQ(c.http.users[1].role, trivexd::Role::Viewer);

    // Beyond loopback the login alone is not enough: passwords would cross the network in the clear.
    load("listen = 0.0.0.0\nusers-file = " + users + "\n", errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].key, "listen");
    EXPECT_NE(errors[0].text.find("cert-file a key-file"), std::string::npos) << errors[0].text;
    // The users file is given here, so the message must ask for the certificate and its key alone.
    EXPECT_EQ(errors[0].text.find("users-file"), std::string::npos) << errors[0].text;

    dir.Write("users", "adam:operator:" + hash + "\n\nbob:spravce:" + hash + "\n");
    load("port = 0\nusers-file = " + users + "\n", errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 3);
    EXPECT_EQ(errors[0].key, "users-file");
    EXPECT_NE(errors[0].text.find("řádek 3"), std::string::npos) << errors[0].text;

    // Read permission for the group or for others is enough on its own for a refusal, so each is
    // tried alone. The entry itself is valid, which leaves the mode as the only fault.
    for (const auto mode : {std::filesystem::perms::group_read, std::filesystem::perms::others_read}) {
        dir.Write("users", "adam:operator:" + hash + "\n");
        std::filesystem::permissions(users, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write | mode);
        load("users-file = " + users + "\n", errors);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].key, "users-file");
        EXPECT_NE(errors[0].text.find("chmod 600"), std::string::npos) << errors[0].text;
    }
    // A folder in place of the file gets its own message, different from the one about
    // permissions.
    load("users-file = " + dir.Path().string() + "\n", errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find("není obyčejný soubor"), std::string::npos) << errors[0].text;

    // The scrapers' key: owner only, long enough, and only with a login.
    dir.Write("users", "adam:operator:" + hash + "\n");
    std::filesystem::permissions(users,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto keyFile = (dir / "metrics.key").string();
    dir.Write("metrics.key", std::string(64, 'a') + "\n");
    std::filesystem::permissions(keyFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    c = load("users-file = " + users + "\nmetrics-key-file = " + keyFile + "\n", errors);
    ASSERT_TRUE(errors.empty()) << errors[0].text;
    // The file ends with a newline, which does not belong to the key: 64 characters come back, not
    // 65.
    EXPECT_EQ(c.http.metricsKey, std::string(64, 'a'));
    load("metrics-key-file = " + keyFile + "\n", errors);
    // The same key file was accepted a moment ago. Without a users file it is refused, because a
    // key makes sense only where a login is required.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].key, "metrics-key-file");
    // Six characters, below the required 32. The error names the limit but must not repeat what
    // the file holds, since messages may end up in a log.
    dir.Write("metrics.key", "kratky\n");
    load("users-file = " + users + "\nmetrics-key-file = " + keyFile + "\n", errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find("32 znaků"), std::string::npos) << errors[0].text;
    EXPECT_EQ(errors[0].text.find("kratky"), std::string::npos) << "the key is not shown";
    // The file still holds the short key, yet the single error speaks of the permissions: the mode
    // is checked before the content is looked at.
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write |
                                              std::filesystem::perms::others_read);
    load("users-file = " + users + "\nmetrics-key-file = " + keyFile + "\n", errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find("chmod 600"), std::string::npos) << errors[0].text;

    // HTTPS needs both halves.
    load("cert-file = " + users + "\n", errors);
    // The certificate path leads to a file that exists, so the fault left to report is the missing
    // key-file. It is attached to cert-file, the key that is there.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].key, "cert-file");
    EXPECT_NE(errors[0].text.find("key-file"), std::string::npos) << errors[0].text;
}
