/*
 * Pins down the small text helpers with independent tables of inputs and expected results, using
 * no files and no shared state. The two trims differ in what they count as blank: one also takes
 * carriage return, vertical tab and form feed, the other just space and tab. Case folding is
 * limited to ASCII letters.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Text, TrimDropsTheBlanksOfAHandEditedLineAtBothEdgesOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A line feed is not trimmed, and NUL is kept as data. That string needs its explicit length,
    // because a plain literal would end at the NUL.
    for (const Case& c :
         {Case{"", ""}, Case{" \t\r\v\f", ""}, Case{"  COM1 = /dev/x \r", "COM1 = /dev/x"},
          Case{"a  b", "a  b"}, Case{"\na\n", "\na\n"}, Case{std::string("\0 ", 2), std::string(1, '\0')}}) {
        EXPECT_EQ(std::string(platform::Trim(c.in)), c.out) << '"' << c.in << '"';
    }
}

TEST(Text, AroundANumberOnlySpacesAndTabsAreTrimmed) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c : {Case{"", ""}, Case{" \t", ""}, Case{"\t 42 \t", "42"}, Case{"\r42\v", "\r42\v"},
                          Case{"4 2", "4 2"}}) {
        EXPECT_EQ(std::string(platform::TrimSpaceAndTab(c.in)), c.out) << '"' << c.in << '"';
    }
}

TEST(Text, AsciiCaseIsIgnoredAndEveryOtherByteMatchesExactly) {
    EXPECT_TRUE(platform::SameIgnoringAsciiCase("ux-1410", "UX-1410"));
    EXPECT_TRUE(platform::SameIgnoringAsciiCase("", ""));
    EXPECT_FALSE(platform::SameIgnoringAsciiCase("COM1", "COM10"));
    EXPECT_FALSE(platform::SameIgnoringAsciiCase("COM1", "COM2"));
    // Windows-1250 "á" and "Á" differ by the same bit as ASCII letters, yet are not ASCII.
    EXPECT_FALSE(platform::SameIgnoringAsciiCase("\xE1", "\xC1"));
    // These differ by 0x20 (0x40 and 0x60), as A and a do, so ignoring that bit without checking
    // for a letter would match them.
    EXPECT_FALSE(platform::SameIgnoringAsciiCase("@", "`"));
    EXPECT_EQ(platform::AsciiLower("KSER410.DLL \xC8"), "kser410.dll \xC8");
}

TEST(Text, CzechCountTakesTheNounFormOfItsNumber) {
    struct Case {
        long long count;
        const char* lines;
        const char* modules;
    };
    // The whole number decides, not its last digit: 2 to 4 take the second form, but 22 takes the
    // third, as do 0 and -1.
    for (const Case& c :
         {Case{0, "0 linek", "0 modulů"}, Case{1, "1 linka", "1 modul"}, Case{2, "2 linky", "2 moduly"},
          Case{3, "3 linky", "3 moduly"}, Case{4, "4 linky", "4 moduly"}, Case{5, "5 linek", "5 modulů"},
          Case{11, "11 linek", "11 modulů"}, Case{21, "21 linek", "21 modulů"},
          Case{22, "22 linek", "22 modulů"}, Case{101, "101 linek", "101 modulů"},
          Case{-1, "-1 linek", "-1 modulů"}}) {
        EXPECT_EQ(platform::CzechCount(c.count, "linka", "linky", "linek"), c.lines);
        EXPECT_EQ(platform::CzechCount(c.count, "modul", "moduly", "modulů"), c.modules);
    }
}
