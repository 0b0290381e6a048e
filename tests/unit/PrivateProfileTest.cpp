/*
 * Exercises the INI file editor through real files in temporary folders. The parameterised suites
 * load a file, read or write one key, and compare the value or the exact bytes on disk; the single
 * tests cover missing files, random bytes, very long lines and paths that cannot be read or saved.
 * The usual order is construct, Load, WriteString, Save, and the bytes are compared only after
 * Save. Names and values cross the interface as UTF-8, while the file holds Windows-1250.
 */
#include "platform/PrivateProfile.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using platform::PrivateProfile;

namespace {

struct ReadCase {
    const char* name;
    std::string file; // bytes on disk, Windows-1250
    const char* section;
    const char* key;
    std::string expected; // UTF-8; "FB" is the fallback
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so it
// must stay in the namespace of the type. Without it a failure would show the raw bytes of the
// struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProfileRead, FindsValue) {
    TempFolder folder;
    WriteBytes(folder / "t.ini", GetParam().file);
    PrivateProfile ini(folder / "t.ini");
    // Fatal, because after a failed load the cases that expect "FB" could pass without the parser
    // having seen the file.
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadString(GetParam().section, GetParam().key, "FB"), GetParam().expected);
}

// An empty value counts as found: "k=" gives "", while a line "k" without an equals sign gives the
// fallback. Only the outer pair of quotes goes, so ""v"" reads as "v" with its quotes. The lambda
// makes each case name part of the test name, so names must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    PrivateProfile, ProfileRead,
    testing::Values(ReadCase{"SectionAndKeyIgnoreCase", "[conn]\nADRESA=5\n", "CONN", "adresa", "5"},
                    // "[PŘIPOJENÍ]" / "ČÍSLO" in Windows-1250, looked up in lower case
                    ReadCase{"CzechLettersIgnoreCase", "[P\xD8IPOJEN\xCD]\n\xC8\xCDSLO=7\n", "připojení",
                             "číslo", "7"},
                    ReadCase{"ValueTrimmed", "[a]\n  k \t=  v 1 \t\n", "a", "k", "v 1"},
                    ReadCase{"QuotesRemoved", "[a]\nk= \"  v \" \n", "a", "k", "  v "},
                    ReadCase{"OnlyOnePairOfQuotesRemoved", "[a]\nk=\"\"v\"\"\n", "a", "k", "\"v\""},
                    ReadCase{"UnmatchedQuoteKept", "[a]\nk=\"v\n", "a", "k", "\"v"},
                    ReadCase{"SingleQuoteCharacterKept", "[a]\nk=\"\n", "a", "k", "\""},
                    ReadCase{"EmptyValueIsNotFallback", "[a]\nk=\n", "a", "k", ""},
                    ReadCase{"EqualsInValue", "[a]\nk=b=c\n", "a", "k", "b=c"},
                    ReadCase{"FirstOfTwoKeys", "[a]\nk=1\nk=2\n", "a", "k", "1"},
                    ReadCase{"FirstOfTwoSections", "[a]\nk=1\n[A]\nk=2\n", "a", "k", "1"},
                    ReadCase{"KeyInOtherSection", "[a]\nx=1\n[b]\nk=2\n", "a", "k", "FB"},
                    ReadCase{"KeyBeforeAnySection", "k=1\n[a]\nx=1\n", "a", "k", "FB"},
                    ReadCase{"KeyWithoutEquals", "[a]\nk\n", "a", "k", "FB"},
                    ReadCase{"CommentedKey", "[a]\n;k=1\n", "a", "k", "FB"},
                    ReadCase{"MissingSection", "[b]\nk=1\n", "a", "k", "FB"},
                    ReadCase{"CrLfLines", "[a]\r\nk=12\r\n", "a", "k", "12"},
                    ReadCase{"NoFinalNewline", "[a]\nk=12", "a", "k", "12"},
                    ReadCase{"HeaderWithBlanks", "  [ a ]  \nk=1\n", "a", "k", "1"},
                    ReadCase{"Cp1250ValueBecomesUtf8", "[a]\nk=\xC8\xE1st\n", "a", "k", "Část"},
                    ReadCase{"UndefinedByteVisible", "[a]\nk=\x81\n", "a", "k", "\uFFFD"},
                    ReadCase{"EmptyFile", "", "a", "k", "FB"},
                    ReadCase{"ByteOrderMarkBeforeFirstHeader", "\xEF\xBB\xBF[a]\nk=1\n", "a", "k", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
    const char* name;
    // This and the field after are raw file bytes, while section, key and value are UTF-8: "žluť"
    // goes in as UTF-8 and is expected in the file as \x9E, l, u, \x9D.
    std::string before;
    const char* section;
    const char* key;
    std::string value;
    std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyItsLine) {
    TempFolder folder;
    const auto file = folder / "t.ini";
    WriteBytes(file, GetParam().before);
    PrivateProfile ini(file);
    ASSERT_TRUE(ini.Load());
    ini.WriteString(GetParam().section, GetParam().key, GetParam().value);
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadBytes(file), GetParam().after);
    EXPECT_EQ(EntryCount(folder.Path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    PrivateProfile, ProfileWrite,
    testing::Values(
        WriteCase{"ReplaceInPlaceKeepsCrLfAndSpacing", "; c\r\n[A]\r\nk = 1\r\nz=9\r\n", "A", "k", "22",
                  "; c\r\n[A]\r\nk = 22\r\nz=9\r\n"},
        WriteCase{"ReplaceTakesBlanksBehindOldValue", "[A]\nk=1 \t \nz=9\n", "A", "k", "2",
                  "[A]\nk=2\nz=9\n"},
        WriteCase{"EmptyValueLeavesNoBlanksBehindEquals", "[A]\nk = \r1\nz=9\n", "A", "k", "",
                  "[A]\nk =\nz=9\n"},
        WriteCase{"ReplaceTakesEverythingBehindEquals", "[A]\nk= \"1\" ;x\n", "A", "k", "2", "[A]\nk= 2\n"},
        WriteCase{"EdgeBlankValueQuoted", "[A]\nk=127.0.0.1 \n", "A", "k", "127.0.0.1 ",
                  "[A]\nk=\"127.0.0.1 \"\n"},
        WriteCase{"LeadingTabValueQuoted", "", "A", "k", "\tx", NativeLines("[A]\nk=\"\tx\"\n")},
        WriteCase{"QuotedValueQuotedAgain", "", "A", "k", "\"x\"", NativeLines("[A]\nk=\"\"x\"\"\n")},
        WriteCase{"InnerBlanksAndOneQuoteStayBare", "", "A", "k", "\"a b", NativeLines("[A]\nk=\"a b\n")},
        WriteCase{"NamesMatchWithoutEdgeBlanks", "[A]\nk=1\n", " a\t", " K ", "2", "[A]\nk=2\n"},
        WriteCase{"NewNamesWrittenWithoutEdgeBlanks", "", " A ", "\tk ", "1", NativeLines("[A]\nk=1\n")},
        WriteCase{"ReplaceMatchesCaseInsensitively", "[a]\nK=1\n", "A", "k", "2", "[a]\nK=2\n"},
        WriteCase{"ReplaceQuotedValue", "[a]\nk=\"x\"\n", "a", "k", "y", "[a]\nk=y\n"},
        WriteCase{"AppendAtEndOfSectionBeforeBlankLines", "[A]\nx=1\n\n[B]\ny=2\n", "A", "k", "5",
                  "[A]\nx=1\nk=5\n\n[B]\ny=2\n"},
        WriteCase{"AppendToEmptySection", "[A]\n[B]\n", "A", "k", "5", "[A]\nk=5\n[B]\n"},
        WriteCase{"AppendWhenLastLineHasNoNewline", "[A]\r\nx=1", "A", "k", "5", "[A]\r\nx=1\r\nk=5\r\n"},
        WriteCase{"AppendBesideKeyWithoutEquals", "[A]\nk\n", "A", "k", "1", "[A]\nk\nk=1\n"},
        WriteCase{"NewSectionAtEnd", "; c\n[A]\nx=1\n\n", "B", "k", "v", "; c\n[A]\nx=1\n\n[B]\nk=v\n"},
        // A file without a line end of its own gets this platform's.
        WriteCase{"NewSectionAfterLineWithoutNewline", ";c", "B", "k", "v", NativeLines(";c\n[B]\nk=v\n")},
        WriteCase{"NewSectionUsesCrLfOfFile", "[A]\r\n", "B", "k", "v", "[A]\r\n[B]\r\nk=v\r\n"},
        WriteCase{"EmptyFile", "", "B", "k", "v", NativeLines("[B]\nk=v\n")},
        WriteCase{"CzechNamesAndValueInCp1250", "", "Připojení", "Rozhraní", "žluť",
                  NativeLines("[P\xF8ipojen\xED]\nRozhran\xED=\x9Elu\x9D\n")},
        WriteCase{"LineBreaksCannotStartALine", "[A]\nk=1\n", "A", "k", "1\r\n[X]\nk=2",
                  "[A]\nk=1  [X] k=2\n"},
        WriteCase{"ByteOrderMarkKept", "\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "2", "\xEF\xBB\xBF[A]\nk=2\n"},
        WriteCase{"ValueEndsAtNul", "[A]\nk=1\n", "A", "k", std::string("2\0[X]", 5), "[A]\nk=2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// What ReadString would give back, stored so that it does, and unchanged by saving it again.
class ProfileValueRoundTrip : public testing::TestWithParam<std::string> {};

// Each pass loads what the pass before it saved, so quotes added again on every save would pile up
// and differ from the first result. On the first pass there is no file yet, which Load accepts.
TEST_P(ProfileValueRoundTrip, FiveSavesKeepTheValueAsTyped) {
    TempFolder folder;
    const auto file = folder / "t.ini";
    std::string afterFirst;
    for (int save = 0; save < 5; ++save) {
        PrivateProfile ini(file);
        ASSERT_TRUE(ini.Load());
        ASSERT_TRUE(ini.WriteString("NX", "IP adresa", GetParam()));
        ASSERT_TRUE(ini.Save());
        if (save == 0) {
            afterFirst = ReadBytes(file);
        }
    }
    EXPECT_EQ(ReadBytes(file), afterFirst);
    PrivateProfile ini(file);
    ASSERT_TRUE(ini.Load());
    // The names are looked up in another case than they were written in, so the value must also be
    // found regardless of case.
    EXPECT_EQ(ini.ReadString("nx", "ip adresa", "FB"), GetParam());
}

// Stored bare, the value of two quote characters would read back as empty, and the single blank
// would be trimmed away.
INSTANTIATE_TEST_SUITE_P(PrivateProfile, ProfileValueRoundTrip,
                         testing::Values("127.0.0.1 ", " 127.0.0.1", "\t x \t", "\"x\"", "\"", "\"\"",
                                         " \"x\" ", "\"x", "", " ", "a b", "žluť "));

struct BadNameCase {
    const char* name;
    const char* section;
    const char* key;
};

void PrintTo(const BadNameCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileBadName : public testing::TestWithParam<BadNameCase> {};

// Such a name would make a line that reads as something else: a comment, a section, another key.
TEST_P(ProfileBadName, NothingWritten) {
    TempFolder folder;
    const auto file = folder / "t.ini";
    const std::string before = "[a]\nk=1\n";
    WriteBytes(file, before);
    PrivateProfile ini(file);
    ASSERT_TRUE(ini.Load());
    EXPECT_FALSE(ini.WriteString(GetParam().section, GetParam().key, "v"));
    // A refused name is reported by WriteString alone; Save still succeeds and must leave the
    // bytes as they were.
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadBytes(file), before);
}

// The blank before [b] matters: names are written without edge blanks, so the line would begin
// with the bracket and read as a section header.
INSTANTIATE_TEST_SUITE_P(PrivateProfile, ProfileBadName,
                         testing::Values(BadNameCase{"KeyWithEquals", "a", "k=x"},
                                         BadNameCase{"KeyLikeComment", "a", ";k"},
                                         BadNameCase{"KeyLikeSection", "a", " [b]"},
                                         BadNameCase{"SectionWithBracket", "a]b", "k"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateProfile, MissingFileReadsEmptyAndIsCreated) {
    TempFolder folder;
    PrivateProfile ini(folder / "new.ini");
    // A missing file loads as an empty one and is no error, unlike a path that exists but cannot
    // be read, for which Load returns false.
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadString("a", "k", "FB"), "FB");
    ini.WriteString("a", "k", "1");
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadBytes(folder / "new.ini"), NativeLines("[a]\nk=1\n"));
}

TEST(PrivateProfile, ArbitraryBytesStayUntouched) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(1250);
    std::string bytes(64 * 1024, '\0');
    for (char& c : bytes) {
        // The cast keeps the low eight bits of each random number, so any byte value can occur,
        // including NUL and codes that Windows-1250 leaves undefined.
        c = static_cast<char>(random());
    }
    TempFolder folder;
    const auto file = folder / "t.ini";
    WriteBytes(file, bytes);
    PrivateProfile ini(file);
    ASSERT_TRUE(ini.Load());
    ini.WriteString("trivex-test", "k", "v");
    ASSERT_TRUE(ini.Save());
    const std::string after = ReadBytes(file);
    // The new section may only be appended: the first 65536 bytes must come back exactly, which a
    // round trip through UTF-8 would not ensure for undefined codes.
    EXPECT_EQ(after.substr(0, bytes.size()), bytes);
    // The random bytes decide which line end the editor finds in the file, so either one is
    // accepted.
    EXPECT_TRUE(after.ends_with("[trivex-test]\r\nk=v\r\n") || after.ends_with("[trivex-test]\nk=v\n"));
    PrivateProfile again(file);
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.ReadString("TRIVEX-TEST", "K", "FB"), "v");
}

TEST(PrivateProfile, VeryLongLines) {
    TempFolder folder;
    const auto file = folder / "t.ini";
    const std::string longValue(2 * 1024 * 1024, 'x');
    // A comment line of 1 MiB is followed by a value of 2 MiB with no newline behind it. The
    // replaced line must not gain one either, as the comparison at the end shows.
    WriteBytes(file, "[a]\n" + std::string(1024 * 1024, ';') + "\nk=" + longValue);
    PrivateProfile ini(file);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadString("a", "k", "FB"), longValue);
    ini.WriteString("a", "k", "short");
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadBytes(file), "[a]\n" + std::string(1024 * 1024, ';') + "\nk=short");
}

// A path that exists but is no readable file must not be replaced by a file of our few keys.
TEST(PrivateProfile, UnreadableFileIsNeitherReadNorReplaced) {
    TempFolder folder;
    const auto path = folder / "t.ini";
    std::filesystem::create_directory(path);
    // The file inside shows whether the folder standing at the path was emptied or replaced.
    WriteBytes(path / "inside", "kept");
    PrivateProfile ini(path);
    EXPECT_FALSE(ini.Load());
    EXPECT_EQ(ini.ReadString("a", "k", "FB"), "FB");
    ini.WriteString("a", "k", "1");
    EXPECT_FALSE(ini.Save());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(ReadBytes(path / "inside"), "kept");
    EXPECT_EQ(EntryCount(folder.Path()), 1u);
}

TEST(PrivateProfile, SaveIntoMissingFolderFails) {
    TempFolder folder;
    PrivateProfile ini(folder / "no" / "t.ini");
    // Load succeeds even though the folder is missing as well, so the problem first shows in Save,
    // which must not create the folder itself.
    ASSERT_TRUE(ini.Load());
    ini.WriteString("a", "k", "1");
    EXPECT_FALSE(ini.Save());
    EXPECT_FALSE(std::filesystem::exists(folder / "no"));
}

TEST(PrivateProfile, FailedSaveSaysWhy) {
    TempFolder folder;
    PrivateProfile ini(folder / "no" / "t.ini");
    ASSERT_TRUE(ini.Load());
    ini.WriteString("a", "k", "1");
    std::string why;
    EXPECT_FALSE(ini.Save(&why));
    // The text is Czech for "temporary file". Save writes a temporary beside the target first, so
    // with the folder missing that is the step that fails and the one the message must name.
    EXPECT_NE(why.find("dočasný soubor"), std::string::npos) << why;
}

} // namespace
