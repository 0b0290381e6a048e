#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Text, TrimDropsTheBlanksOfAHandEditedLineAtBothEdgesOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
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
    EXPECT_FALSE(platform::SameIgnoringAsciiCase("@", "`"));
    EXPECT_EQ(platform::AsciiLower("KSER410.DLL \xC8"), "kser410.dll \xC8");
}
