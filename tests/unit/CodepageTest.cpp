/*
 * Checks the conversion between Windows-1250 and UTF-8 in both directions, and the test that
 * decides whether a byte string is plainly UTF-8. Full byte ranges are run against a written-out
 * reference and through a round trip, while parameter tables cover malformed and borderline input.
 * Encoding never fails: what has no place in the code page becomes '?', one for each valid
 * character but one for each byte of a broken sequence.
 */
#include "platform/Codepage.h"

#include <gtest/gtest.h>

#include <string>

using platform::Cp1250ToUtf8;
using platform::Utf8ToCp1250;

namespace {

// Every byte 0x80..0xFF as an independent Windows-1250 decoder reads it, the undefined ones as U+FFFD.
const std::string kUpperHalfUtf8 = "\u20AC\uFFFD\u201A\uFFFD\u201E\u2026\u2020\u2021"
                                   "\uFFFD\u2030\u0160\u2039\u015A\u0164\u017D\u0179"
                                   "\uFFFD\u2018\u2019\u201C\u201D\u2022\u2013\u2014"
                                   "\uFFFD\u2122\u0161\u203A\u015B\u0165\u017E\u017A"
                                   "\u00A0\u02C7\u02D8\u0141\u00A4\u0104\u00A6\u00A7"
                                   "\u00A8\u00A9\u015E\u00AB\u00AC\u00AD\u00AE\u017B"
                                   "\u00B0\u00B1\u02DB\u0142\u00B4\u00B5\u00B6\u00B7"
                                   "\u00B8\u0105\u015F\u00BB\u013D\u02DD\u013E\u017C"
                                   "\u0154\u00C1\u00C2\u0102\u00C4\u0139\u0106\u00C7"
                                   "\u010C\u00C9\u0118\u00CB\u011A\u00CD\u00CE\u010E"
                                   "\u0110\u0143\u0147\u00D3\u00D4\u0150\u00D6\u00D7"
                                   "\u0158\u016E\u00DA\u0170\u00DC\u00DD\u0162\u00DF"
                                   "\u0155\u00E1\u00E2\u0103\u00E4\u013A\u0107\u00E7"
                                   "\u010D\u00E9\u0119\u00EB\u011B\u00ED\u00EE\u010F"
                                   "\u0111\u0144\u0148\u00F3\u00F4\u0151\u00F6\u00F7"
                                   "\u0159\u016F\u00FA\u0171\u00FC\u00FD\u0163\u02D9";

// Both ends are included. The counter is an int because an unsigned char could never exceed 0xFF
// and the loop would not end.
std::string AllBytes(int from, int to) {
    std::string s;
    for (int b = from; b <= to; ++b) {
        s += static_cast<char>(b);
    }
    return s;
}

TEST(Codepage, UpperHalfDecodesLikeTheReference) {
    EXPECT_EQ(Cp1250ToUtf8(AllBytes(0x80, 0xFF)), kUpperHalfUtf8);
}

// Decoding an undefined byte gives U+FFFD, which has no code in Windows-1250, so it comes back as
// '?' and not as itself.
TEST(Codepage, EveryDefinedByteSurvivesARoundTrip) {
    for (int b = 0; b < 256; ++b) {
        // These are the five positions that hold U+FFFD in kUpperHalfUtf8; the two lists must
        // agree.
        const bool undefined = b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98;
        // The count constructor makes a one-character string even for byte 0, where a C string
        // would be empty.
        const std::string byte(1, static_cast<char>(b));
        EXPECT_EQ(Utf8ToCp1250(Cp1250ToUtf8(byte)), undefined ? "?" : byte) << "byte " << b;
    }
}

// Fixed bytes on both sides, since a round trip alone would not notice two tables that share the
// same mistake.
TEST(Codepage, CzechLettersHaveTheirCodes) {
    const std::string czech = "ÁČĎÉĚÍŇÓŘŠŤÚŮÝŽáčďéěíňóřšťúůýž";
    const std::string bytes = "\xC1\xC8\xCF\xC9\xCC\xCD\xD2\xD3\xD8\x8A\x8D\xDA\xD9\xDD\x8E"
                              "\xE1\xE8\xEF\xE9\xEC\xED\xF2\xF3\xF8\x9A\x9D\xFA\xF9\xFD\x9E";
    EXPECT_EQ(Utf8ToCp1250(czech), bytes);
    EXPECT_EQ(Cp1250ToUtf8(bytes), czech);
}

struct EncodeCase {
    const char* name;
    std::string utf8;
    std::string cp1250;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EncodeCase. Failures then show the case name instead of raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Utf8ToCp1250Cases : public testing::TestWithParam<EncodeCase> {};

TEST_P(Utf8ToCp1250Cases, Encodes) {
    EXPECT_EQ(Utf8ToCp1250(GetParam().utf8), GetParam().cp1250);
}

INSTANTIATE_TEST_SUITE_P(
    Codepage, Utf8ToCp1250Cases,
    testing::Values(
        EncodeCase{"AsciiAndNul", std::string("a=1\0;", 5), std::string("a=1\0;", 5)},
        EncodeCase{"NotInCodePage", "ñ日😀x", "???x"}, EncodeCase{"ReplacementCharacter", "\uFFFD", "?"},
        EncodeCase{"TruncatedTwoByte", "\xC3", "?"}, EncodeCase{"TruncatedThreeByte", "a\xE2\x82", "a??"},
        EncodeCase{"LoneContinuation", "\x80z", "?z"}, EncodeCase{"Overlong", "\xC0\xAF", "??"},
        EncodeCase{"Surrogate", "\xED\xA0\x80", "???"},
        EncodeCase{"AboveUnicode", "\xF4\x90\x80\x80", "????"},
        EncodeCase{"InvalidLeadByte", "\xFF\xFE", "??"}, EncodeCase{"ValidAfterInvalid", "\xC3Ř", "?\xD8"}),
    [](const auto& info) { return std::string(info.param.name); });

// How a file is judged: UTF-8 by its mark, or by valid multi-byte sequences; Windows-1250 else.
struct JudgeCase {
    const char* name;
    std::string bytes;
    // The verdict expected from IsPlainlyUtf8().
    bool utf8;
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
    *os << c.name;
}

class JudgedUtf8 : public testing::TestWithParam<JudgeCase> {};

TEST_P(JudgedUtf8, AsExpected) {
    EXPECT_EQ(platform::IsPlainlyUtf8(GetParam().bytes), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Codepage, JudgedUtf8,
    testing::Values(JudgeCase{"Empty", "", false}, JudgeCase{"AsciiOnly", "[line a]\nkind = lan\n", false},
                    JudgeCase{"BomOnly", "\xEF\xBB\xBF", true},
                    JudgeCase{"BomBeforeAscii", "\xEF\xBB\xBF[server]\n", true},
                    JudgeCase{"CzechInUtf8", "[module kotelna-\u010Derpadlo]\n", true},
                    JudgeCase{"CzechInCp1250", Utf8ToCp1250("[P\u0159ipojen\u00ED]\nRozhran\u00ED=COMx\n"),
                              false},
                    JudgeCase{"EveryCzechLetterInCp1250",
                              Utf8ToCp1250("\u00E1\u010D\u010F\u00E9\u011B\u00ED\u0148\u00F3\u0159\u0161"
                                           "\u0165\u00FA\u016F\u00FD\u017E\u00C1\u010C\u010E\u00C9\u011A"
                                           "\u00CD\u0147\u00D3\u0158\u0160\u0164\u00DA\u016E\u00DD\u017D"),
                              false},
                    JudgeCase{"FourByte", "x\xF0\x9F\x98\x80", true},
                    JudgeCase{"Utf8ThenBrokenByte", "\u010D\xFF", false},
                    JudgeCase{"TruncatedAtEnd", "\u010D\xC4", false},
                    JudgeCase{"Overlong", "\xC0\xAF", false}, JudgeCase{"Surrogate", "\xED\xA0\x80", false},
                    JudgeCase{"AboveUnicode", "\xF4\x90\x80\x80", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
