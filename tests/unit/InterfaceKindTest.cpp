/*
 * Checks the table of interface kinds against the library list that the build passes in, and the
 * lookup functions against the table. One test splits the list and compares it with the table
 * entry by entry. The others feed numbers inside and outside the table to the lookups and check
 * which kinds speak Modbus and which take a COM port. No library is loaded here.
 */
#include "data/InterfaceKind.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> BuiltLibraries() {
    std::vector<std::string> names;
    // The macro is one comma-separated string: "A,B" gives {"A", "B"}, so the position in the
    // result is the kind number.
    std::stringstream list(TRIVEX_KDRV_LIBRARIES);
    for (std::string name; std::getline(list, name, ',');) {
        names.push_back(name);
    }
    return names;
}

} // namespace

// The build gives each library its kind number by its place in driverlibs/CMakeLists.txt; the
// binding loads the library of a kind by the table. Both must name the same library for a kind.
TEST(InterfaceKinds, TableNamesTheLibrariesInTheOrderTheBuildNumbersThem) {
    const std::vector<std::string> built = BuiltLibraries();
    // This must be fatal, because built[n] below has no bounds check and a shorter list would be
    // read past its end.
    ASSERT_EQ(built.size(), kInterfaceKinds.size());
    for (const InterfaceKindFacts& facts : kInterfaceKinds) {
        const uint8_t n = KindNumber(facts.kind);
        EXPECT_EQ(facts.prefix, built[n]) << "kind " << int{n};
        EXPECT_EQ(std::string(facts.libraryFile), built[n] + ".DLL") << "kind " << int{n};
    }
}

TEST(InterfaceKinds, NumbersOutsideTheTableNameNoKind) {
    struct Case {
        int number;
        bool known;
    };
    // Both ends of the range 0 to 6, with the numbers next to them.
    for (const Case c : {Case{-1, false}, Case{0, true}, Case{6, true}, Case{7, false}, Case{255, false}}) {
        EXPECT_EQ(FindKind(c.number) != nullptr, c.known) << c.number;
        EXPECT_EQ(IsKindNumber(c.number), c.known) << c.number;
        EXPECT_FALSE(!c.known && IsModbusKind(c.number)) << c.number;
    }
}

TEST(InterfaceKinds, OnlyTheModbusPortSpeaksModbusAndBothPortKindsTakeACom) {
    for (const InterfaceKindFacts& facts : kInterfaceKinds) {
        const int n = KindNumber(facts.kind);
        EXPECT_EQ(IsModbusKind(n), facts.kind == InterfaceKind::ModbusCom) << n;
        EXPECT_EQ(ParameterOf(n) == KindParameter::ComPort,
                  facts.kind == InterfaceKind::Com || facts.kind == InterfaceKind::ModbusCom)
            << n;
    }
    EXPECT_EQ(ComKindFor(KindProtocol::Modbus), InterfaceKind::ModbusCom);
    EXPECT_EQ(ComKindFor(KindProtocol::Quilink), InterfaceKind::Com);
}
