/*
 * Tests the TData record: its defaults, its conversions between text, cells and integers, and the
 * settings file it is loaded from and saved to. Most groups are tables, where a struct describes
 * one case, a parameterised test runs it and an instantiation lists the rows. The settings tests
 * share a fixture with its own folder. They write the file as Windows-1250 bytes, call
 * LoadSettings and check the fields, or call SaveSettings and compare the bytes on disk, so that
 * the text kept from an existing file is checked along with the values.
 */
#include "data/Dekl.h"

#include "platform/Codepage.h"
#include "platform/Paths.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <tuple>

namespace {

// ---- record and conversions ----

TEST(Dekl, DefaultsOfAFreshRecord) {
    // The fields are first moved away from their defaults; otherwise an InitDefaults that did
    // nothing could pass on a record that starts out with the right values.
    TData data;
    data.InterfaceKind = 5;
    data.IsaBaseAddress = 1;
    data.IpAddress = "x";
    data.ConnectionStatus = "V pořádku";
    data.DriverHandle = 7;
    data.Connected = true;
    data.ModuleName = "QX-7146C";
    data.DriverParams.cells[15] = 3;
    data.DriverParams.ipText = "x";
    data.ModuleConfig.CfgDinNegation[2] = 0;
    InitDefaults(&data);

    EXPECT_EQ(data.InterfaceKind, 0);
    EXPECT_EQ(data.ModuleAddress, 1);
    EXPECT_EQ(data.BaudRate, 9600u);
    EXPECT_EQ(data.Parity, 0);
    EXPECT_EQ(data.IsaBaseAddress, 0x300);
    EXPECT_EQ(data.ComPort, 1);
    EXPECT_EQ(data.IpAddress, "192.168.1.100");
    EXPECT_EQ(data.UdpPort, 5000u);
    EXPECT_EQ(data.UdpTimeout, 2000u);
    EXPECT_EQ(data.IpVersion, 4);
    EXPECT_EQ(data.EuartIndex, 0);
    EXPECT_EQ(data.ConnectionStatus, "Připojení modulu dosud neinicializováno");
    EXPECT_EQ(data.DriverHandle, 0u);
    EXPECT_FALSE(data.Connected);
    EXPECT_EQ(data.ModuleName, "???");
    for (int32_t cell : data.DriverParams.cells) {
        EXPECT_EQ(cell, 0);
    }
    EXPECT_EQ(data.DriverParams.ipText, nullptr);
    EXPECT_EQ(data.ModuleConfig, DefaultModuleConfig());

    const TModuleConfig config = DefaultModuleConfig();
    EXPECT_EQ(config.CfgAddress, 1);
    EXPECT_EQ(config.CfgSpeedCode, 4);
    EXPECT_EQ(config.CfgParity, 0);
    EXPECT_EQ(config.CfgProtocol, 0);
    EXPECT_EQ(config.CfgDinNegation, (std::array<uint8_t, 4>{255, 255, 255, 255}));

    InitDefaults(nullptr); // must simply return
}

// The first argument becomes the lowest byte: 0x78, 0x56, 0x34, 0x12 give 0x78 + 0x5600 + 0x340000
// + 0x12000000 = 0x12345678.
TEST(Dekl, PackBytesLeastSignificantFirst) {
    EXPECT_EQ(PackBytes(255, 0, 0, 0), 255u);
    EXPECT_EQ(PackBytes(0, 1, 0, 0), 256u);
    EXPECT_EQ(PackBytes(0, 0, 1, 0), 65536u);
    EXPECT_EQ(PackBytes(0, 0, 0, 1), 1u << 24);
    EXPECT_EQ(PackBytes(0x78, 0x56, 0x34, 0x12), 0x12345678u);
    EXPECT_EQ(PackBytes(255, 255, 255, 255), UINT32_MAX);
}

// Builds a buffer with the given value in all cells, then overwrites the listed ones. The fill is
// needed because a local array of integers starts with indeterminate values.
TCellArray Cells(std::initializer_list<std::pair<std::size_t, int32_t>> set, int32_t fill = 0) {
    TCellArray buffer;
    buffer.fill(fill);
    for (const auto& [index, value] : set) {
        buffer[index] = value;
    }
    return buffer;
}

struct BufferCase {
    const char* name;
    TCellArray buffer;
    std::string text;
};

// GoogleTest finds PrintTo through argument-dependent lookup and uses it in failure messages;
// without it a struct is shown as a dump of its raw bytes.
void PrintTo(const BufferCase& c, std::ostream* os) {
    *os << c.name;
}

class BufferToTextCases : public testing::TestWithParam<BufferCase> {};

TEST_P(BufferToTextCases, Decodes) {
    EXPECT_EQ(BufferToText(GetParam().buffer), GetParam().text);
}

// A zero in cell 0 is skipped, but a later zero ends the text, so a, 0, b gives "a". Only the low
// eight bits of a cell count: 0x141 gives 0x41, and -191 + 256 = 65 is also 0x41, hence "AA".
INSTANTIATE_TEST_SUITE_P(
    Dekl, BufferToTextCases,
    testing::Values(BufferCase{"AllZero", Cells({}), ""},
                    BufferCase{"ZeroInCellZeroSkipped",
                               Cells({{1, 'K'}, {2, 'a'}, {3, 'n'}, {4, 'a'}, {5, 'l'}}), "Kanal"},
                    BufferCase{"TextFromCellZero", Cells({{0, 'O'}, {1, 'k'}}), "Ok"},
                    BufferCase{"FirstLaterZeroEnds", Cells({{1, 'a'}, {3, 'b'}}), "a"},
                    BufferCase{"LowEightBitsOnly", Cells({{1, 0x141}, {2, -191}}), "AA"},
                    BufferCase{"Cp1250Letters", Cells({{1, 0xC8}, {2, 0xE1}, {3, 0x9D}}), "Čáť"},
                    // Cell 100 and beyond are never read, even when they are not zero.
                    BufferCase{"AtMostOneHundredCells", Cells({}, 'x'), std::string(100, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
    const char* name;
    std::string text;
    std::string cells; // Windows-1250 bytes expected in cells 1.. (the rest up to 99 zero)
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class TextToBufferCases : public testing::TestWithParam<TextCase> {};

TEST_P(TextToBufferCases, Encodes) {
    TCellArray buffer;
    // Filled with -1 so that a cell TextToBuffer failed to write would show up, both in the text
    // and in the zeros after it.
    buffer.fill(-1);
    EXPECT_EQ(TextToBuffer(GetParam().text, buffer), 0);
    // Text starts in cell 1. Cell 0 holds zero, which BufferToText skips, so the two functions fit
    // together.
    EXPECT_EQ(buffer[0], 0);
    const std::string& cells = GetParam().cells;
    for (std::size_t i = 1; i < KDRV_TEXT_CELLS; ++i) {
        // Cell i holds character i - 1. The cast to uint8_t matters where char is signed: byte D8
        // must be expected as 216, not as -40.
        const int32_t expected = i <= cells.size() ? static_cast<uint8_t>(cells[i - 1]) : 0;
        ASSERT_EQ(buffer[i], expected) << "cell " << i;
    }
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// "Řadič" is split into two literals because a hex escape takes in all hex digits that follow, and
// the a and d after D8 are such digits. The euro sign exists in Windows-1250 as 80, while the
// Japanese character has no code there and becomes a question mark.
INSTANTIATE_TEST_SUITE_P(
    Dekl, TextToBufferCases,
    testing::Values(TextCase{"Empty", "", ""}, TextCase{"Ascii", "Chyba 7", "Chyba 7"},
                    TextCase{"CzechAsCp1250", "Řadič",
                             "\xD8"
                             "adi\xE8"},
                    TextCase{"MissingCharacterBecomesQuestionMark", "a€日b", "a\x80?b"},
                    TextCase{"LongAsciiCut", std::string(150, 'z'), std::string(99, 'z')},
                    // 99 characters, not 99 bytes of UTF-8
                    TextCase{"LongCzechCutByCharacters", Repeat("ř", 150), std::string(99, '\xF8')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dekl, TextSurvivesBufferRoundTripUpTo99Characters) {
    const std::string text = Repeat("Příliš žluťoučký kůň ", 6); // 126 characters
    TCellArray buffer{};
    TextToBuffer(text, buffer);
    const std::string back = BufferToText(buffer);
    // The cut is measured in Windows-1250, where one character is one byte. 126 characters go in
    // and 99 come back.
    EXPECT_EQ(platform::Utf8ToCp1250(back), platform::Utf8ToCp1250(text).substr(0, 99));
    // Holds for the UTF-8 text only if the cut fell between characters and not inside a two-byte
    // one.
    EXPECT_TRUE(text.starts_with(back));
}

// With ok false the value column is ignored, so the zeros in those rows promise nothing about the
// output after a failure.
struct IntCase {
    const char* text;
    bool ok;
    int32_t value;
};

void PrintTo(const IntCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class StrToInt32Cases : public testing::TestWithParam<IntCase> {};

TEST_P(StrToInt32Cases, Parses) {
    int32_t value = 12345;
    EXPECT_EQ(StrToInt32(GetParam().text, value), GetParam().ok) << '"' << GetParam().text << '"';
    if (GetParam().ok) {
        EXPECT_EQ(value, GetParam().value);
    }
}

// Decimal input must fit a signed 32-bit integer, while hex after 0x or $ may use all 32 bits as a
// pattern, so 0xFFFFFFFF is -1 and 0x80000000 is INT32_MIN. Leading zeros do not count towards the
// width: 0x0000000012 is 18, but 0x100000000 fails. Blanks at the ends are allowed, a sign
// together with a hex prefix is not, and the last row is a digit outside ASCII.
INSTANTIATE_TEST_SUITE_P(
    Dekl, StrToInt32Cases,
    testing::Values(IntCase{"0", true, 0}, IntCase{"  42 ", true, 42}, IntCase{"\t-7\t", true, -7},
                    IntCase{"+5", true, 5}, IntCase{"007", true, 7}, IntCase{"2147483647", true, INT32_MAX},
                    IntCase{"-2147483648", true, INT32_MIN}, IntCase{"2147483648", false, 0},
                    IntCase{"-2147483649", false, 0}, IntCase{"99999999999999999999", false, 0},
                    IntCase{"0x10", true, 16}, IntCase{"0X1f", true, 31}, IntCase{"$FF", true, 255},
                    IntCase{" $a ", true, 10}, IntCase{"0xFFFFFFFF", true, -1},
                    IntCase{"0x80000000", true, INT32_MIN}, IntCase{"0x0000000012", true, 18},
                    IntCase{"0x100000000", false, 0}, IntCase{"0x", false, 0}, IntCase{"$", false, 0},
                    IntCase{"-0x10", false, 0}, IntCase{"0x-1", false, 0}, IntCase{"0xG", false, 0},
                    IntCase{"", false, 0}, IntCase{"   ", false, 0}, IntCase{"-", false, 0},
                    IntCase{"+", false, 0}, IntCase{"12a", false, 0}, IntCase{"1 2", false, 0},
                    IntCase{"1.0", false, 0}, IntCase{"--1", false, 0}, IntCase{"١", false, 0}));

TEST(Dekl, ExecutableFolderIsWhereThisProgramIs) {
    const auto folder = platform::ExecutableFolder();
    EXPECT_TRUE(folder.is_absolute());
    // Ties the test to the name of its own executable; renaming the build target core_data_tests
    // breaks it.
    EXPECT_TRUE(std::filesystem::exists(folder / ("core_data_tests" TRIVEX_EXECUTABLE_SUFFIX)));
    EXPECT_EQ(SettingsFilePath(), folder / "trivex.ini");
}

// ---- settings file ----

auto Persisted(const TData& d) {
    // The tuple holds references into d, so the record must outlive it. Run-time state such as
    // ConnectionStatus, DriverHandle and Connected is left out.
    return std::tie(d.InterfaceKind, d.ModuleAddress, d.BaudRate, d.Parity, d.IsaBaseAddress, d.ComPort,
                    d.IpAddress, d.UdpPort, d.UdpTimeout, d.IpVersion, d.EuartIndex);
}

// Lets the tests spell file contents in readable UTF-8 and still compare them with the
// Windows-1250 bytes on disk.
std::string Cp(const std::string& utf8) {
    return platform::Utf8ToCp1250(utf8);
}

class Settings : public testing::Test {
  protected:
    std::filesystem::path File() const { return folder_ / "trivex.ini"; }
    // Converts from UTF-8 before writing. Text that is already Windows-1250, such as kHandWritten,
    // goes straight to WriteBytes instead.
    void Write(const std::string& utf8) const { WriteBytes(File(), Cp(utf8)); }
    TempFolder folder_;
};

// A null record is refused by both functions, and the refused save must not touch the existing
// file.
TEST_F(Settings, NoRecord) {
    Write("[Připojení]\nRozhraní=COMx\n");
    EXPECT_FALSE(LoadSettings(nullptr, File()));
    EXPECT_FALSE(SaveSettings(nullptr, File()));
    EXPECT_EQ(ReadBytes(File()), Cp("[Připojení]\nRozhraní=COMx\n"));
}

struct NotLoadedCase {
    const char* name;
    std::string file; // UTF-8; empty name means no file
};

void PrintTo(const NotLoadedCase& c, std::ostream* os) {
    *os << c.name;
}

// Settings already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SettingsNotLoaded : public Settings, public testing::WithParamInterface<NotLoadedCase> {};

TEST_P(SettingsNotLoaded, RecordUnchanged) {
    // An empty text skips the write, so that case loads from a path where no file exists.
    if (!GetParam().file.empty()) {
        Write(GetParam().file);
    }
    TData data;
    data.IpVersion = 5; // not even normalised when nothing is loaded
    const TData before = data;
    EXPECT_FALSE(LoadSettings(&data, File()));
    EXPECT_EQ(Persisted(data), Persisted(before));
}

// Loading depends on a value for Rozhraní in the section Připojení. The value jkl, quoted or not,
// counts as no value, and so does a key without an equals sign or one in another section. The rows
// carry Adresa=9, which differs from the default 1 and would reveal a partial load.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsNotLoaded,
    testing::Values(NotLoadedCase{"MissingFile", ""},
                    NotLoadedCase{"OnlyAddressAndSpeed", "[Připojení]\nAdresa=9\nRychlost=19200\n"},
                    NotLoadedCase{"InterfaceIsProbeValue", "[Připojení]\nRozhraní=jkl\nAdresa=9\n"},
                    NotLoadedCase{"InterfaceQuotedProbeValue", "[Připojení]\nRozhraní=\"jkl\"\nAdresa=9\n"},
                    NotLoadedCase{"InterfaceKeyWithoutEquals", "[Připojení]\nRozhraní\nAdresa=9\n"},
                    NotLoadedCase{"InterfaceInOtherSection",
                                  "[COMx]\nRozhraní=COMx\n[Připojení]\nAdresa=9\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Settings, UnreadableFileLoadsNothing) {
    // A folder under the file's name exists but cannot be read as a file.
    std::filesystem::create_directory(File());
    TData data;
    EXPECT_FALSE(LoadSettings(&data, File()));
}

struct KindCase {
    std::string value;
    uint8_t kind; // kind 3 before loading; 3 after means not recognised
};

// The cast to int is needed because a uint8_t would be streamed as a character.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << '"' << c.value << "\" -> " << int{c.kind};
}

class SettingsKind : public Settings, public testing::WithParamInterface<KindCase> {};

TEST_P(SettingsKind, NameSelectsKindExactly) {
    Write("[Připojení]\nRozhraní=" + GetParam().value + "\nAdresa=9\n");
    TData data;
    // Starts at 3, which no row's name selects, so that even COMx, whose kind is the default 0,
    // has to cause a visible change.
    data.InterfaceKind = 3;
    EXPECT_TRUE(LoadSettings(&data, File()));
    EXPECT_EQ(data.InterfaceKind, GetParam().kind) << GetParam().value;
    EXPECT_EQ(data.ModuleAddress, 9); // loaded whatever the name
}

// Quotes and outer blanks are stripped before comparing, so the quoted DX-410 still selects 1. The
// rest must match exactly: other letter case, a doubled inner blank or an empty value leaves the
// kind at 3, and the load still succeeds.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsKind,
                         testing::Values(KindCase{"COMx", 0}, KindCase{"DX-410", 1}, KindCase{"DX-1410", 2},
                                         KindCase{"NX-1410", 4}, KindCase{"Modbus COMx", 5},
                                         KindCase{"DX-1440Q", 6}, KindCase{" \"DX-410\" ", 1},
                                         KindCase{"", 3}, KindCase{"comx", 3}, KindCase{"COMX", 3},
                                         KindCase{"Modbus  COMx", 3}, KindCase{"COM1", 3}));

struct ValueCase {
    const char* name;
    std::string lines; // UTF-8, appended after the interface line
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*check)(const TData&);
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsValue : public Settings, public testing::WithParamInterface<ValueCase> {};

TEST_P(SettingsValue, Loads) {
    // The case's lines follow directly, so keys ahead of a section header in them still belong to
    // Připojení.
    Write("[Připojení]\nRozhraní=COMx\n" + GetParam().lines);
    TData data;
    ASSERT_TRUE(LoadSettings(&data, File()));
    GetParam().check(data);
}

// Numbers are parsed as signed 32-bit and then cut to the width of the field: 300 - 256 = 44 for
// the address, 258 gives parity 2, and $12345 keeps 0x2345. In an unsigned 32-bit field
// -1294967296 becomes 4294967296 - 1294967296 = 3000000000. Text that is not a number leaves the
// field as it was, whereas an empty IP address is a valid value and replaces the default.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsValue,
    testing::Values(
        ValueCase{"AddressLowEightBits", "Adresa=300\n",
                  [](const TData& d) { EXPECT_EQ(d.ModuleAddress, 44); }},
        ValueCase{"ComPortHex", "[COMx]\nČíslo portu=0x10\n",
                  [](const TData& d) { EXPECT_EQ(d.ComPort, 16); }},
        ValueCase{"ComPortLowEightBits", "[COMx]\nČíslo portu=-1\n",
                  [](const TData& d) { EXPECT_EQ(d.ComPort, 255); }},
        ValueCase{"ParityLowEightBits", "Parita=258\n", [](const TData& d) { EXPECT_EQ(d.Parity, 2); }},
        ValueCase{"IsaBaseLowSixteenBits", "[DX-410]\nBázová adresa=$12345\n",
                  [](const TData& d) { EXPECT_EQ(d.IsaBaseAddress, 0x2345); }},
        ValueCase{"SpeedNotAnInteger", "Rychlost=rychle\n",
                  [](const TData& d) { EXPECT_EQ(d.BaudRate, 9600u); }},
        ValueCase{"SpeedEmpty", "Rychlost=\n", [](const TData& d) { EXPECT_EQ(d.BaudRate, 9600u); }},
        ValueCase{"SpeedNegativeWraps", "Rychlost=-1294967296\n",
                  [](const TData& d) { EXPECT_EQ(d.BaudRate, 3000000000u); }},
        ValueCase{"UdpPortWraps", "[NX-1410]\nUDP port=-1\n",
                  [](const TData& d) { EXPECT_EQ(d.UdpPort, UINT32_MAX); }},
        ValueCase{"TimeoutQuotedHex", "[NX-1410]\nUDP timeout=\"0X1F4\"\n",
                  [](const TData& d) { EXPECT_EQ(d.UdpTimeout, 500u); }},
        ValueCase{"IpAddressText", "[NX-1410]\nIP adresa= 127.0.0.1 \n",
                  [](const TData& d) { EXPECT_EQ(d.IpAddress, "127.0.0.1"); }},
        ValueCase{"IpAddressEmpty", "[NX-1410]\nIP adresa=\n",
                  [](const TData& d) { EXPECT_EQ(d.IpAddress, ""); }},
        ValueCase{"EuartHexDollar", "[DX-1440Q]\nŘadič EUART=$3\n",
                  [](const TData& d) { EXPECT_EQ(d.EuartIndex, 3); }},
        ValueCase{"EuartOutOfRangeKept", "[DX-1440Q]\nŘadič EUART=4294967296\n",
                  [](const TData& d) { EXPECT_EQ(d.EuartIndex, 0); }},
        ValueCase{"KeysOfOtherKindsLoadedToo", "Parita=1\n[DX-410]\nBázová adresa=512\n",
                  [](const TData& d) {
                      // The chosen interface is COMx, yet the DX-410 key is loaded too, so
                      // parameters of the other kinds are in the record if the user switches.
                      EXPECT_EQ(d.Parity, 1);
                      EXPECT_EQ(d.IsaBaseAddress, 512);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

class SettingsIpVersion : public Settings, public testing::WithParamInterface<std::pair<int32_t, int32_t>> {};

TEST_P(SettingsIpVersion, NormalisedToFourUnlessSix) {
    // The file says nothing about the IP version: a successful load corrects the value already in
    // the record, so 5 becomes 4 and 6 stays.
    Write("[Připojení]\nRozhraní=NX-1410\n");
    TData data;
    data.IpVersion = GetParam().first;
    ASSERT_TRUE(LoadSettings(&data, File()));
    EXPECT_EQ(data.IpVersion, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsIpVersion,
                         testing::Values(std::pair{4, 4}, std::pair{6, 6}, std::pair{0, 4}, std::pair{5, 4},
                                         std::pair{-6, 4}, std::pair{INT32_MAX, 4}));

// Hand-written in Windows-1250 with CRLF line ends, as a Windows editor saves it.
const std::string kHandWritten = "; Trivex\r\n"
                                 "[P\xF8ipojen\xED]\r\n"
                                 "Rozhran\xED=NX-1410\r\n"
                                 "Adresa = 17\r\n"
                                 "Rychlost=115200\r\n"
                                 "Parita=1\r\n"
                                 "Pozn\xE1mka=nezn\xE1m\xFD kl\xED\xE8\r\n"
                                 "\r\n"
                                 "[COMx]\r\n"
                                 "\xC8\xEDslo portu=3\r\n"
                                 "[DX-410]\r\n"
                                 "B\xE1zov\xE1 adresa=$280\r\n"
                                 "; LAN\r\n"
                                 "[NX-1410]\r\n"
                                 "IP adresa=\"127.0.0.1\"\r\n"
                                 "UDP port=5001\r\n"
                                 "UDP timeout=0x3E8\r\n"
                                 "[DX-1440Q]\r\n"
                                 "\xD8"
                                 "adi\xE8 EUART=2\r\n"
                                 "[Jin\xE1]\r\n"
                                 "x=y\r\n";

// One file mixes the accepted spellings: blanks around the equals sign, a quoted address, $280 and
// 0x3E8 (1000) as hex, comments, and an unknown key and section that must not disturb the load.
TEST_F(Settings, HandWrittenFileLoadsEveryKey) {
    WriteBytes(File(), kHandWritten);
    TData data;
    ASSERT_TRUE(LoadSettings(&data, File()));
    EXPECT_EQ(data.InterfaceKind, 4);
    EXPECT_EQ(data.ModuleAddress, 17);
    EXPECT_EQ(data.BaudRate, 115200u);
    EXPECT_EQ(data.Parity, 1);
    EXPECT_EQ(data.ComPort, 3);
    EXPECT_EQ(data.IsaBaseAddress, 0x280);
    EXPECT_EQ(data.IpAddress, "127.0.0.1");
    EXPECT_EQ(data.UdpPort, 5001u);
    EXPECT_EQ(data.UdpTimeout, 1000u);
    EXPECT_EQ(data.EuartIndex, 2);
    EXPECT_EQ(data.IpVersion, 4);
}

TEST_F(Settings, SaveKeepsEverythingElseOfHandWrittenFile) {
    WriteBytes(File(), kHandWritten);
    TData data;
    ASSERT_TRUE(LoadSettings(&data, File()));
    data.ModuleAddress = 200;
    data.UdpPort = 6000;
    data.IpAddress = "::1";
    data.Parity = 2; // not a key of kind 4: stays 1 in the file
    ASSERT_TRUE(SaveSettings(&data, File()));

    // The expected file is the original with four lines edited, so comments, unknown keys, blank
    // lines, order and CRLF ends are all compared byte for byte.
    std::string expected = kHandWritten;
    // The ASSERT leaves just this lambda, not the test, but it does stop replace from being called
    // with npos, which would throw.
    const auto replace = [&](const std::string& from, const std::string& to) {
        const auto at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    // The blanks around the equals sign survive; the value alone is exchanged.
    replace("Adresa = 17\r\n", "Adresa = 200\r\n");
    replace("IP adresa=\"127.0.0.1\"\r\n", "IP adresa=::1\r\n");
    replace("UDP port=5001\r\n", "UDP port=6000\r\n");
    // The timeout was not changed, but as a key of kind 4 it is rewritten in decimal. The $280 in
    // the DX-410 section stays in hex because this kind does not write that key.
    replace("UDP timeout=0x3E8\r\n", "UDP timeout=1000\r\n");
    EXPECT_EQ(ReadBytes(File()), expected);
}

struct SaveCase {
    uint8_t kind;
    std::string file; // UTF-8 of the whole file that a save into a missing file creates
};

void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << "kind " << int{c.kind};
}

class SettingsSave : public Settings, public testing::WithParamInterface<SaveCase> {};

TEST_P(SettingsSave, WritesTheKeysOfTheKindInOrder) {
    TData data;
    data.InterfaceKind = GetParam().kind;
    data.ModuleAddress = 255;
    // 3000000000 - 4294967296 = -1294967296, the number that kTail expects.
    data.BaudRate = 3000000000u; // stored as a signed 32-bit number
    data.Parity = 2;
    data.IsaBaseAddress = 0xFFFF;
    data.ComPort = 200;
    data.IpAddress = "127.0.0.1";
    data.UdpPort = 40000;
    data.UdpTimeout = 100;
    data.EuartIndex = 3;
    ASSERT_TRUE(SaveSettings(&data, File()));
    EXPECT_EQ(ReadBytes(File()), Cp(NativeLines(GetParam().file)));
    // A single entry means that the save left no helper file next to the settings.
    EXPECT_EQ(EntryCount(folder_.Path()), 1u);
}

// The two lines that all kinds in the table write, whatever else they add.
const std::string kTail = "Adresa=255\nRychlost=-1294967296\n";

// Only kind 5 writes Parita, and it comes before the address. Kinds 2 and 3 have no section of
// their own. Numbers without a name, here 7 and 255, are saved just like kind 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsSave,
    testing::Values(SaveCase{0, "[Připojení]\nRozhraní=COMx\n" + kTail + "[COMx]\nČíslo portu=200\n"},
                    SaveCase{1, "[Připojení]\nRozhraní=DX-410\n" + kTail + "[DX-410]\nBázová adresa=65535\n"},
                    SaveCase{2, "[Připojení]\nRozhraní=DX-1410\n" + kTail},
                    SaveCase{3, "[Připojení]\nRozhraní=UX-1410\n" + kTail},
                    SaveCase{4, "[Připojení]\nRozhraní=NX-1410\n" + kTail +
                                    "[NX-1410]\nIP adresa=127.0.0.1\nUDP port=40000\nUDP timeout=100\n"},
                    SaveCase{5, "[Připojení]\nRozhraní=Modbus COMx\nParita=2\n" + kTail +
                                    "[COMx]\nČíslo portu=200\n"},
                    SaveCase{6, "[Připojení]\nRozhraní=DX-1440Q\n" + kTail + "[DX-1440Q]\nŘadič EUART=3\n"},
                    SaveCase{7, "[Připojení]\nRozhraní=COMx\n" + kTail + "[COMx]\nČíslo portu=200\n"},
                    SaveCase{255, "[Připojení]\nRozhraní=COMx\n" + kTail + "[COMx]\nČíslo portu=200\n"}));

// The second save writes the keys of kind 2 and must leave the NX-1410 section from the first one
// in place, so that a later load still finds the address and port 5005.
TEST_F(Settings, SwitchingKindsKeepsEachKindsParameters) {
    TData lan;
    lan.InterfaceKind = 4;
    lan.IpAddress = "127.0.0.2";
    lan.UdpPort = 5005;
    ASSERT_TRUE(SaveSettings(&lan, File()));

    TData pci;
    ASSERT_TRUE(LoadSettings(&pci, File()));
    pci.InterfaceKind = 2;
    ASSERT_TRUE(SaveSettings(&pci, File()));

    TData next;
    ASSERT_TRUE(LoadSettings(&next, File()));
    EXPECT_EQ(next.InterfaceKind, 2);
    EXPECT_EQ(next.IpAddress, "127.0.0.2");
    EXPECT_EQ(next.UdpPort, 5005u);
}

TEST_F(Settings, ParityOfAModbusRunLoadedButNotRewrittenByKindZero) {
    TData modbus;
    modbus.InterfaceKind = 5;
    modbus.Parity = 1;
    ASSERT_TRUE(SaveSettings(&modbus, File()));

    TData com;
    ASSERT_TRUE(LoadSettings(&com, File()));
    EXPECT_EQ(com.InterfaceKind, 5);
    EXPECT_EQ(com.Parity, 1);
    com.InterfaceKind = 0;
    com.Parity = 2;
    ASSERT_TRUE(SaveSettings(&com, File()));
    // The record now says 2, but kind 0 does not own the parity key, so the 1 written by the
    // Modbus run has to remain.
    EXPECT_NE(ReadBytes(File()).find(Cp(NativeLines("Parita=1\n"))), std::string::npos);
}

// An unknown name still counts as a value, so the load succeeds and the kind keeps its default 0.
// The save then replaces USB with COMx and adds the keys that were not there, with their default
// values.
TEST_F(Settings, UnknownNameIsReplacedByTheKindOnSave) {
    Write("[Připojení]\nRozhraní=USB\n");
    TData data;
    ASSERT_TRUE(LoadSettings(&data, File()));
    ASSERT_TRUE(SaveSettings(&data, File()));
    EXPECT_EQ(ReadBytes(File()),
              Cp("[Připojení]\nRozhraní=COMx\nAdresa=1\nRychlost=9600\n[COMx]\nČíslo portu=1\n"));
}

struct FailCase {
    const char* name;
    std::string target; // relative to the test folder
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsSaveFails : public Settings, public testing::WithParamInterface<FailCase> {};

TEST_P(SettingsSaveFails, ReportsFalseAndLeavesNothing) {
    std::filesystem::create_directory(folder_ / "dir.ini");
    // The file inside would be lost if a save replaced the folder of that name, and its content is
    // checked afterwards.
    WriteBytes(folder_ / "dir.ini" / "inside", "kept");
    TData data;
    EXPECT_FALSE(SaveSettings(&data, folder_ / GetParam().target));
    EXPECT_EQ(ReadBytes(folder_ / "dir.ini" / "inside"), "kept");
    // The one entry is dir.ini itself: a failed save leaves no partial file and does not create
    // the folder "missing" either.
    EXPECT_EQ(EntryCount(folder_.Path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsSaveFails,
                         testing::Values(FailCase{"TargetIsAFolder", "dir.ini"},
                                         FailCase{"FolderMissing", "missing/trivex.ini"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Blanks at the ends of a value are stripped on loading unless it is quoted, so such an address is
// saved in quotes. Saving repeatedly shows that the quotes do not pile up.
TEST_F(Settings, FiveSavesKeepAnAddressWithEdgeBlanksAsTyped) {
    TData data;
    data.InterfaceKind = 4;
    data.IpAddress = "127.0.0.1 ";
    for (int save = 0; save < 5; ++save) {
        ASSERT_TRUE(SaveSettings(&data, File()));
    }
    const std::string bytes = ReadBytes(File());
    const size_t at = bytes.find("IP adresa=\"127.0.0.1 \"");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 22 characters long, so a line end must follow directly after the
    // closing quote; a second quote there would fail. Either line-end style is accepted.
    EXPECT_TRUE(bytes.compare(at + 22, 1, "\n") == 0 || bytes.compare(at + 22, 2, "\r\n") == 0) << bytes;
    TData loaded;
    ASSERT_TRUE(LoadSettings(&loaded, File()));
    EXPECT_EQ(loaded.IpAddress, "127.0.0.1 ");
}

// Runs over the same failing targets as the test above, but asks for a reason through the optional
// third argument. Here dir.ini is empty, so the refusal does not depend on the folder having
// content.
TEST_P(SettingsSaveFails, SaysWhy) {
    std::filesystem::create_directory(folder_ / "dir.ini");
    TData data;
    std::string why;
    EXPECT_FALSE(SaveSettings(&data, folder_ / GetParam().target, &why));
    EXPECT_FALSE(why.empty());
}

} // namespace
