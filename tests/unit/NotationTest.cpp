// The values an operator writes by name in trivexctl's options and trivexd.ini: what each reader
// takes, and what it refuses.
#include "data/Notation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using Reader = std::function<std::optional<int>(std::string_view)>;

// Wraps a parser whose result tests as a bool and dereferences to a number or an enum, so that
// readers with different result types fit one table. A present value is cast to int, and an empty
// result becomes nullopt, which keeps an accepted 0 apart from a refusal.
template <typename Parse> Reader As(Parse parse) {
    return [parse](std::string_view text) -> std::optional<int> {
        const auto v = parse(text);
        return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
    };
}

} // namespace

TEST(Notation, EachReaderTakesItsWordsAndNumbersAndNothingElse) {
    const Reader speed = As(SpeedIndexOf), parity = As(ParityIndexOf), kind = As(KindOf), yes = As(YesNoOf),
                 isa = As(IsaBaseOf);
    struct Case {
        // Held by reference, so the readers must outlive the table; they are locals of the same
        // test.
        const Reader& read;
        std::string text;
        std::optional<int> value; // nothing: refused
    };
    // Speeds are expected as indexes, not as baud rates: "9600" gives 4, and so does "0x2580", the
    // same number in hex. ISA bases are hex even when unmarked: "300h" gives 0x300, "FFFF" is
    // still taken and "10000", one more, is refused.
    const Case cases[] = {
        {speed, "9600", 4},     {speed, "115200", 8},  {speed, "19200bd", 5}, {speed, "600 Bd", 0},
        {speed, " 2400\t", 2},  {speed, "0x2580", 4},  {speed, "9601", {}},   {speed, "0", {}},
        {speed, "-9600", {}},   {speed, "bd", {}},     {speed, "", {}},       {parity, "sudá", 0},
        {parity, "EVEN", 0},    {parity, "licha", 1},  {parity, "odd", 1},    {parity, "žádná", 2},
        {parity, "None", 2},    {parity, "mark", {}},  {parity, "", {}},      {kind, "com", 0},
        {kind, "NX-1410", 4},   {kind, "udp", 4},      {kind, "6", 6},        {kind, "0x5", 5},
        {kind, "7", {}},        {kind, "-1", {}},      {kind, "rs485", {}},   {yes, "ano", 1},
        {yes, "YES", 1},        {yes, "on", 1},        {yes, "1", 1},         {yes, "true", 1},
        {yes, "ne", 0},         {yes, "Off", 0},       {yes, "0", 0},         {yes, "false", 0},
        {yes, "maybe", {}},     {yes, "", {}},         {isa, "300h", 0x300},  {isa, "0x2E8", 0x2E8},
        {isa, "0X3F8H", 0x3F8}, {isa, "FFFF", 0xFFFF}, {isa, "10000", {}},    {isa, "h", {}},
        {isa, "0x", {}},        {isa, "30g", {}},      {isa, "-300", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.read(c.text), c.value) << '"' << c.text << '"';
    }
}
