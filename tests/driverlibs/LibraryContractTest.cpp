// What every library gives its callers whatever the transport: texts, versions, handle checks, cards.
#include "DriverLib.h"

#include <climits>

using drvtest::DriverLib;

namespace {

// Prefixes that select a library in DriverLib. ErrorTextTest and the Version test loop over them,
// so a library added here is covered by both.
const char* const kAllPrefixes[] = {"KSER410", "KDX410",   "KDX1410", "KUX1410",
                                    "KNX1410", "KMSER410", "KDX1440Q"};

// A code with the text a caller should read for it. The literals use this source's encoding, while
// the libraries write one Windows-1250 byte per cell, so ErrorText has to convert before the
// comparison.
struct CodeText {
    int32_t code;
    const char* text;
};

// The table of docs/drivers.md.
const CodeText kCodeTexts[] = {
    {0, "V pořádku"},
    {1, "Připojení není inicializováno"},
    {2, "Neplatný parametr volání ovladače"},
    {3, "Příliš mnoho otevřených připojení"},
    {10, "Funkce ovladače není k dispozici"},
    {20, "Neplatné číslo COM portu"},
    {21, "Sériový port nebyl nalezen"},
    {22, "Sériový port nelze otevřít"},
    {23, "Nepodporovaná komunikační rychlost"},
    {24, "Neplatná parita"},
    {25, "Chyba nastavení sériového portu"},
    {26, "Chyba zápisu do sériového portu"},
    {27, "Chyba čtení ze sériového portu"},
    {28, "Převodník UX-1410 nebyl nalezen"},
    {29, "Sériový port je obsazen jiným programem"},
    {30, "Neplatná IP adresa"},
    {31, "Neplatný UDP port"},
    {32, "Neplatný UDP timeout"},
    {33, "Nepodporovaná verze IP"},
    {34, "Chyba otevření UDP soketu"},
    {35, "Chyba odeslání UDP datagramu"},
    {36, "Chyba příjmu UDP datagramu"},
    {40, "Karta DX-410 nebyla nalezena"},
    {41, "Karta DX-1410 nebyla nalezena"},
    {42, "Karta DX-1440Q nebyla nalezena"},
    {50, "Modul neodpovídá"},
    {51, "Chybný kontrolní součet odpovědi"},
    {52, "Chybný formát odpovědi"},
    {53, "Odpověď z jiné adresy modulu"},
    {55, "Neplatný požadavek"},
    {56, "Odpověď je příliš dlouhá"},
    {57, "Neplatný časový limit"},
    {60, "Modbus: chybová odpověď modulu"},
    {61, "Modbus: nepodporovaná funkce"},
    {62, "Modbus: neplatná adresa dat"},
    {63, "Modbus: neplatná hodnota dat"},
    {64, "Modbus: porucha zařízení"},
    {70, "Modul hlásí neznámou chybu"},
    {71, "Modul nezná příkaz"},
    {72, "Modul nezná položku nebo registr"},
    {73, "Hodnota je mimo rozsah"},
    {74, "Modul odmítl restart"},
    {75, "Položka je určena jen pro čtení"},
    {76, "Položka je určena jen pro zápis"},
};

constexpr const char* kUnknownText = "Neznámý chybový kód";

class ErrorTextTest : public testing::TestWithParam<CodeText> {};

TEST_P(ErrorTextTest, EveryLibraryWritesTheCzechTextInWindows1250) {
    for (const char* prefix : kAllPrefixes) {
        DriverLib lib(prefix);
        EXPECT_EQ(lib.ErrorText(GetParam().code), GetParam().text) << prefix;
    }
}

// The code forms the test name, so codes in the table must be unique, and a negative one would put
// a minus sign into the name, which GoogleTest does not accept.
INSTANTIATE_TEST_SUITE_P(Codes, ErrorTextTest, testing::ValuesIn(kCodeTexts),
                         [](const auto& info) { return "Code" + std::to_string(info.param.code); });

TEST(ErrorText, CodesOutsideTheSetSayTheyAreUnknown) {
    DriverLib lib("KSER410");
    // 4 and 54 are gaps inside the table, 77 follows its last code 76, and INT_MIN and INT_MAX
    // catch a lookup that uses the code as an unchecked index.
    for (int32_t code : {-1, 4, 54, 77, 99, 100, 116, INT_MAX, INT_MIN}) {
        EXPECT_EQ(lib.ErrorText(code), kUnknownText) << code;
    }
}

TEST(ErrorText, WritesTheTextAndOneZeroCellAndNothingBeyond) {
    DriverLib lib("KNX1410");
    // -7 is neither a character byte nor the closing zero, so a cell still holding it was not
    // written.
    std::vector<int32_t> cells(KDRV_BUFFER_CELLS, -7);
    ASSERT_EQ(lib.Entry<KdrvErrorFn>("Error")(0, cells.data()), 0);
    // "V pořádku": nine characters, ř and á as single Windows-1250 bytes.
    const std::vector<int32_t> expected = {'V', ' ', 'p', 'o', 0xF8, 0xE1, 'd', 'k', 'u', 0};
    EXPECT_EQ(std::vector<int32_t>(cells.begin(), cells.begin() + 10), expected);
    for (size_t i = 10; i < cells.size(); ++i) {
        ASSERT_EQ(cells[i], -7) << "cell " << i;
    }
    // A null buffer has to be reported by a nonzero result; the exact code is left open.
    EXPECT_NE(lib.Entry<KdrvErrorFn>("Error")(0, nullptr), 0);
}

TEST(Version, EveryLibraryReportsItsVersion) {
    for (const char* prefix : kAllPrefixes) {
        DriverLib lib(prefix);
        int32_t version = 0;
        ASSERT_EQ(lib.Entry<KdrvVersionFn>("Version")(&version), 0) << prefix;
        EXPECT_EQ(version, 101) << prefix;
    }
}

struct CardCase {
    const char* prefix;
    int32_t code;
};

class CardTest : public testing::TestWithParam<CardCase> {};

// Without the card, Init must give the card's own code, and the other calls must refuse the handle
// it leaves. The test expects a machine with none of these cards.
TEST_P(CardTest, InitSaysTheCardWasNotFoundAndNothingElseWorks) {
    DriverLib lib(GetParam().prefix);
    // Preset to a nonzero value so that the 0 expected below proves that Init cleared it.
    int32_t handle = 77;
    int32_t rc = -1;
    KdrvBlock block{};
    block.cells[3] = 2;
    const std::string prefix = GetParam().prefix;
    // Init has a different parameter list in these libraries, and Entry takes the function type
    // from the caller. A new row in Cards with another signature needs its own branch, since the
    // last one uses the block form.
    if (prefix == "KDX410") {
        rc = lib.Entry<KdrvInitValueFn>("Init")(&handle, 0x300);
    } else if (prefix == "KDX1410") {
        rc = lib.Entry<KdrvInitHandleFn>("Init")(&handle);
    } else {
        rc = lib.Entry<KdrvInitBlockFn>("Init")(&handle, &block);
    }
    EXPECT_EQ(rc, GetParam().code);
    EXPECT_EQ(handle, 0);
    EXPECT_NE(lib.ErrorText(rc).find("nebyla nalezena"), std::string::npos) << lib.ErrorText(rc);

    // 0 is what the failed Init left and 1 was not given out by it. Both must yield 1, the code
    // for a connection that is not initialised.
    for (int32_t h : {0, 1}) {
        int32_t speed, timeout, fourth, first = 5, status = -1;
        std::vector<int32_t> request(KDRV_BUFFER_CELLS, 0), reply(KDRV_BUFFER_CELLS, 0);
        EXPECT_EQ(lib.Entry<KdrvSetConfigFn>("SetConfig")(h, 9600, 500, 2), 1);
        EXPECT_EQ(lib.Entry<KdrvGetConfigFn>("GetConfig")(h, &speed, &timeout, &fourth), 1);
        EXPECT_EQ(lib.Entry<KdrvSendFn>("Send")(h, request.data(), reply.data(), &first, &status), 1);
        EXPECT_EQ(status, 1);
        int32_t closing = h;
        EXPECT_EQ(lib.Entry<KdrvDoneFn>("Done")(&closing), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, CardTest,
                         testing::Values(CardCase{"KDX410", 40}, CardCase{"KDX1410", 41},
                                         CardCase{"KDX1440Q", 42}),
                         [](const auto& info) { return std::string(info.param.prefix); });

// Handles that no _Init gave out, for the libraries that can open a connection.
class UnknownHandleTest : public testing::TestWithParam<const char*> {};

// No Init runs in this test, so none of the numbers tried can be a valid handle, not even 1, 16 or
// 17.
TEST_P(UnknownHandleTest, EveryEntryPointRefusesIt) {
    DriverLib lib(GetParam());
    const bool modbus = std::string(GetParam()) == "KMSER410";
    std::vector<int32_t> request(KDRV_BUFFER_CELLS, 0), reply(KDRV_BUFFER_CELLS, 0);
    for (int32_t h : {0, -1, 1, 16, 17, INT_MAX, INT_MIN}) {
        int32_t speed = 0, timeout = 0, fourth = 0, parity = 0, out = 9, status = -1;
        // KMSER410 has a parity argument in SetConfig and GetConfig and a cell count in Send. The
        // count is the valid 12, so that a refusal for size, code 55, cannot hide how the handle
        // is treated.
        if (modbus) {
            EXPECT_EQ(lib.Entry<KdrvSetConfigParityFn>("SetConfig")(h, 9600, 500, 2, 0), 1) << h;
            EXPECT_EQ(lib.Entry<KdrvGetConfigParityFn>("GetConfig")(h, &speed, &timeout, &fourth, &parity),
                      1);
            EXPECT_EQ(lib.Entry<KdrvSendModbusFn>("Send")(h, request.data(), 12, reply.data(), &out, &status),
                      1);
        } else {
            EXPECT_EQ(lib.Entry<KdrvSetConfigFn>("SetConfig")(h, 9600, 500, 2), 1) << h;
            EXPECT_EQ(lib.Entry<KdrvGetConfigFn>("GetConfig")(h, &speed, &timeout, &fourth), 1);
            EXPECT_EQ(lib.Entry<KdrvSendFn>("Send")(h, request.data(), reply.data(), &out, &status), 1);
        }
        EXPECT_EQ(status, 1) << h;
        int32_t closing = h;
        EXPECT_EQ(lib.Entry<KdrvDoneFn>("Done")(&closing), 1) << h;
        EXPECT_EQ(closing, h) << "an unknown handle is left as it was";
    }
    EXPECT_NE(lib.Entry<KdrvDoneFn>("Done")(nullptr), 0);
}

// The card libraries are left to CardTest, which makes the same calls after a failed Init.
INSTANTIATE_TEST_SUITE_P(Libraries, UnknownHandleTest,
                         testing::Values("KSER410", "KUX1410", "KNX1410", "KMSER410"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
