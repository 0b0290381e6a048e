// The settings editor where POSIX systems have their own say: symbolic links, permissions and
// locks on the temporary file.
#include "platform/PrivateProfile.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using platform::PrivateProfile;

namespace {

namespace fs = std::filesystem;

// Sets k in section [a] to 2 by a full load, change and save. A failed ASSERT returns from this
// function only, not from the calling test, so callers still check the resulting bytes themselves.
void SaveOneKey(const fs::path& file) {
    PrivateProfile ini(file);
    ASSERT_TRUE(ini.Load());
    ini.WriteString("a", "k", "2");
    std::string why;
    ASSERT_TRUE(ini.Save(&why)) << why;
}

TEST(PrivateProfile, LinkIntoOtherFolderWrittenThrough) {
    TempFolder folder;
    fs::create_directory(folder / "conf");
    fs::create_directory(folder / "app");
    WriteBytes(folder / "conf" / "t.ini", "; shared\n[a]\nk=1\n");
    // A relative target counts from the folder of the link, not from the current directory:
    // ../conf/t.ini seen from app is conf/t.ini.
    fs::create_symlink("../conf/t.ini", folder / "app" / "t.ini");

    SaveOneKey(folder / "app" / "t.ini");
    EXPECT_TRUE(fs::is_symlink(folder / "app" / "t.ini"));
    EXPECT_EQ(fs::read_symlink(folder / "app" / "t.ini"), "../conf/t.ini");
    EXPECT_EQ(ReadBytes(folder / "conf" / "t.ini"), "; shared\n[a]\nk=2\n");
    EXPECT_EQ(EntryCount(folder / "app"), 1u);
    EXPECT_EQ(EntryCount(folder / "conf"), 1u);
}

TEST(PrivateProfile, LinkToLinkResolvesBothHops) {
    TempFolder folder;
    fs::create_directory(folder / "conf");
    WriteBytes(folder / "conf" / "t.ini", "[a]\nk=1\n");
    fs::create_symlink(folder / "conf" / "t.ini", folder / "mid.ini");
    // This hop is relative and the one from mid.ini is absolute, so both forms are resolved in one
    // chain.
    fs::create_symlink("mid.ini", folder / "t.ini");
    SaveOneKey(folder / "t.ini");
    EXPECT_TRUE(fs::is_symlink(folder / "t.ini"));
    EXPECT_TRUE(fs::is_symlink(folder / "mid.ini"));
    EXPECT_EQ(ReadBytes(folder / "conf" / "t.ini"), "[a]\nk=2\n");
}

TEST(PrivateProfile, DanglingLinkCreatesItsTarget) {
    TempFolder folder;
    // real.ini does not exist, so the editor starts empty and the save has to create the file at
    // the target's name.
    fs::create_symlink("real.ini", folder / "t.ini");
    SaveOneKey(folder / "t.ini");
    EXPECT_TRUE(fs::is_symlink(folder / "t.ini"));
    EXPECT_EQ(ReadBytes(folder / "real.ini"), "[a]\nk=2\n");
}

TEST(PrivateProfile, LinkLoopFails) {
    TempFolder folder;
    fs::create_symlink("b.ini", folder / "a.ini");
    fs::create_symlink("a.ini", folder / "b.ini");
    PrivateProfile ini(folder / "a.ini");
    // The result is not asserted; the test only requires that Save fails with a message and that
    // both links stay.
    ini.Load();
    ini.WriteString("a", "k", "1");
    std::string why;
    EXPECT_FALSE(ini.Save(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(fs::is_symlink(folder / "a.ini"));
    EXPECT_EQ(EntryCount(folder.Path()), 2u);
}

// Read-only as the read-only attribute is: even a user whom the system lets write (root) leaves it.
TEST(PrivateProfile, ReadOnlyFileInWritableFolderStaysAndSaveFails) {
    TempFolder folder;
    const auto file = folder / "t.ini";
    WriteBytes(file, "[a]\nk=1\n");
    // The folder stays writable, so a rename over the file would succeed whatever the file's own
    // mode says. The save has to look at the mode itself.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    PrivateProfile ini(file);
    ASSERT_TRUE(ini.Load());
    ini.WriteString("a", "k", "2");
    std::string why;
    EXPECT_FALSE(ini.Save(&why));
    // The text is Czech for "read-only".
    EXPECT_NE(why.find("jen pro čtení"), std::string::npos) << why;
    EXPECT_EQ(ReadBytes(file), "[a]\nk=1\n");
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(EntryCount(folder.Path()), 1u);
}

TEST(PrivateProfile, StaleTemporariesOfThisFileRemoved) {
    TempFolder folder;
    const auto file = folder / "t.ini";
    WriteBytes(file, "[a]\nk=1\n");
    // The pattern is a dot, the file's name, a dot, eight hex digits in either case, and .tmp.
    const std::vector<std::string> stale = {".t.ini.0123abcd.tmp", ".t.ini.DEADBEEF.tmp"};
    // Near misses that must survive: seven digits, a character that is not hex, another file's
    // name, no leading dot, text after .tmp, and an unrelated name.
    const std::vector<std::string> foreign = {".t.ini.0123abc.tmp",   ".t.ini.0123abcx.tmp",
                                              ".u.ini.0123abcd.tmp",  "t.ini.0123abcd.tmp",
                                              ".t.ini.0123abcd.tmp~", "notes.tmp"};
    for (const auto& name : stale) {
        WriteBytes(folder / name, "half");
    }
    for (const auto& name : foreign) {
        WriteBytes(folder / name, "other");
    }
    // A temporary that another save is writing right now is locked, and stays.
    const auto busy = folder / ".t.ini.00c0ffee.tmp";
    WriteBytes(busy, "busy");
    const int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description, so it conflicts with a lock tried through
    // another open even within this process. The descriptor must stay open until the save returns,
    // since closing it releases the lock.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    SaveOneKey(file);
    ::close(fd);

    EXPECT_EQ(ReadBytes(file), "[a]\nk=2\n");
    for (const auto& name : stale) {
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    for (const auto& name : foreign) {
        EXPECT_EQ(ReadBytes(folder / name), "other") << name;
    }
    EXPECT_EQ(ReadBytes(busy), "busy");
    // The file itself, the six foreign names and the locked temporary make 1 + 6 + 1 = 8 entries.
    EXPECT_EQ(EntryCount(folder.Path()), 1u + foreign.size() + 1u);
}

struct ModeCase {
    const char* name;
    mode_t mode;
    mode_t umask;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileMode : public testing::TestWithParam<ModeCase> {};

TEST_P(ProfileMode, ReplacementKeepsThePermissions) {
    TempFolder folder;
    const auto file = folder / "t.ini";
    WriteBytes(file, "[a]\nk=1\n");
    // chmod ignores the umask, so the file starts with exactly the mode of the case.
    ASSERT_EQ(::chmod(file.c_str(), GetParam().mode), 0);
    const mode_t savedMask = ::umask(GetParam().umask);
    PrivateProfile ini(file);
    ASSERT_TRUE(ini.Load());
    ini.WriteString("a", "k", "2");
    const bool saved = ini.Save();
    ::umask(savedMask);
    ASSERT_TRUE(saved);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, GetParam().mode);
    EXPECT_EQ(ReadBytes(file), "[a]\nk=2\n");
}

// A replacement created with 0666 would get 0644, 0600 and 0666 under these masks, each different
// from the mode wanted. The save therefore has to carry over the old mode explicitly.
INSTANTIATE_TEST_SUITE_P(PrivateProfile, ProfileMode,
                         testing::Values(ModeCase{"Private", 0600, 022}, ModeCase{"GroupWritable", 0664, 077},
                                         ModeCase{"Usual", 0644, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateProfile, NewFileGetsTheUsualPermissions) {
    TempFolder folder;
    const mode_t savedMask = ::umask(027);
    PrivateProfile ini(folder / "t.ini");
    // No Load comes first: a fresh editor starts empty and can be written and saved as it is.
    ini.WriteString("a", "k", "1");
    // The umask belongs to the whole process, so the result is kept and the mask put back before
    // an assertion can leave the test.
    const bool saved = ini.Save();
    ::umask(savedMask);
    ASSERT_TRUE(saved);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "t.ini").c_str(), &st), 0);
    // 0666 without the bits of 027 is 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

} // namespace
