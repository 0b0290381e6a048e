/*
 * Checks where the program looks for its configuration files. The first tests pass the XDG and
 * HOME values, the writability flag and the user's folder in as plain arguments, so each rule can
 * be tried without touching the process. The tests built on RunningProgram call the overloads that
 * ask the process itself; they change real environment variables and folder permissions, and put
 * them back afterwards. Under root those checks run in a forked child without privileges, because
 * root would find even a closed folder writable. Files are made below the fixture's TempFolder.
 */
#include "platform/ConfigPath.h"
#include "platform/Paths.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// ---- the operator's configuration folder ----

struct FolderCase {
    // Used as the suffix of the test name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    const char* xdg;  // nullptr: unset
    const char* home; // nullptr: unset
    // An empty string stands for an empty path, the answer when neither variable gives a usable
    // folder.
    const char* expected;
};

class UserFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(UserFolder, FromXdgConfigHomeElseHome) {
    const FolderCase& c = GetParam();
    EXPECT_EQ(platform::UserConfigFolder(c.xdg, c.home), fs::path(c.expected));
}

// XDG_CONFIG_HOME wins only as an absolute path. Empty or relative ("cfg") counts as unset and
// HOME/.config takes over; a relative HOME ("op") is refused too, which leaves the empty path.
INSTANTIATE_TEST_SUITE_P(
    Paths, UserFolder,
    testing::Values(FolderCase{"XdgSet", "/x/cfg", "/home/op", "/x/cfg/trivex"},
                    FolderCase{"XdgUnset", nullptr, "/home/op", "/home/op/.config/trivex"},
                    FolderCase{"XdgEmpty", "", "/home/op", "/home/op/.config/trivex"},
                    FolderCase{"XdgRelative", "cfg", "/home/op", "/home/op/.config/trivex"},
                    FolderCase{"XdgOnly", "/x/cfg", nullptr, "/x/cfg/trivex"},
                    FolderCase{"NeitherSet", nullptr, nullptr, ""},
                    FolderCase{"HomeRelative", nullptr, "op", ""}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// ---- which file: beside the executable or the operator's own ----

class ConfigFile : public testing::Test {
  protected:
    // Must stay declared before program and user, whose initialisers read it; members are
    // initialised in declaration order.
    TempFolder tmp;
    fs::path program = tmp / "program";
    // Deliberately not created by SetUp: the tests check whether ConfigFilePath makes it.
    fs::path user = tmp / "cfg" / "trivex";

    void SetUp() override { fs::create_directories(program); }
};

TEST_F(ConfigFile, WritableProgramFolderKeepsTheFileBesideIt) {
    WriteBytes(program / "trivex.ini", "[a]\r\nb=1\r\n");
    EXPECT_EQ(platform::ConfigFilePath(program, true, "trivex.ini", user), program / "trivex.ini");
    EXPECT_FALSE(fs::exists(user)) << "nothing is made in the operator's folder";
}

TEST_F(ConfigFile, ReadOnlyFolderWithoutSeedGivesTheOperatorsFileInAFolderReadyForIt) {
    EXPECT_EQ(platform::ConfigFilePath(program, false, "trivex.ini", user), user / "trivex.ini");
    EXPECT_TRUE(fs::is_directory(user)) << "saving needs the folder";
    EXPECT_FALSE(fs::exists(user / "trivex.ini"));
}

TEST_F(ConfigFile, ReadOnlyFolderSeedsTheOperatorsFileFromTheOneBesideIt) {
    // The bytes F8 and ED do not form valid UTF-8 here and the lines end in CRLF, so equality
    // shows that seeding copies bytes without converting them.
    const std::string seed = "[P\xf8ipojen\xed]\r\nRozhran\xed=NX-1410\r\n";
    WriteBytes(program / "kdrvports.conf", seed);
    EXPECT_EQ(platform::ConfigFilePath(program, false, "kdrvports.conf", user), user / "kdrvports.conf");
    EXPECT_EQ(ReadBytes(user / "kdrvports.conf"), seed);
    EXPECT_EQ(ReadBytes(program / "kdrvports.conf"), seed);
}

TEST_F(ConfigFile, TheOperatorsOwnFileIsNeverReplacedBySeed) {
    WriteBytes(program / "trivex.ini", "seed");
    fs::create_directories(user);
    WriteBytes(user / "trivex.ini", "own");
    EXPECT_EQ(platform::ConfigFilePath(program, false, "trivex.ini", user), user / "trivex.ini");
    EXPECT_EQ(ReadBytes(user / "trivex.ini"), "own");
}

TEST_F(ConfigFile, WithoutAnOperatorFolderTheFileBesideTheExecutableIsRead) {
    WriteBytes(program / "trivex.ini", "seed");
    // An empty user folder means there is none, so the read-only file is still better than no
    // file.
    EXPECT_EQ(platform::ConfigFilePath(program, false, "trivex.ini", {}), program / "trivex.ini");
    // A file stands where the folder would go.
    WriteBytes(tmp / "cfg", "x");
    EXPECT_EQ(platform::ConfigFilePath(program, false, "trivex.ini", user), program / "trivex.ini");
}

// Joining an empty program folder with the file name gives a relative path, which would resolve
// against the working folder. The test puts a file exactly there to show that it is not picked up
// as a seed.
TEST_F(ConfigFile, AnUnknownProgramFolderSeedsNothingFromTheWorkingFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(program);
    WriteBytes(program / "trivex.ini", "from the working folder");
    const fs::path chosen = platform::ConfigFilePath({}, false, "trivex.ini", user);
    // The working folder belongs to the whole process, so it is restored before anything is
    // checked.
    fs::current_path(before);
    EXPECT_EQ(chosen, user / "trivex.ini");
    EXPECT_FALSE(fs::exists(user / "trivex.ini"));
}

// ---- the running process: its rights and its environment ----

// Sets or unsets a variable for one test and puts back what was there.
class EnvVar {
  public:
    // Keeps the name pointer without copying, so the name must outlive the object. The old value
    // is copied, because setenv may invalidate what getenv returned.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // An empty optional means the variable was unset, which differs from having been set to an
    // empty string.
    ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Root may write into any folder, so under root the check runs in a child process that has
// dropped to the unprivileged account, as an operator would run the program.
bool AsOperator(const std::function<bool()>& check) {
    if (geteuid() != 0) {
        return check();
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const uid_t nobody = 65534;
        // Groups go first and the user last: after setuid the process no longer has the right to
        // change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(2);
        }
        // _exit skips destructors and exit handlers, so the child does not clean up objects that
        // the parent still uses.
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a death by signal and exit code 2 all give false. Callers therefore put a
    // negation inside the check, so that a child that could not drop its rights fails the test.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RunningProgram : public ConfigFile {
  protected:
    void SetUp() override {
        ConfigFile::SetUp();
        // Open to the unprivileged account, except the program's folder when a test closes it.
        fs::permissions(tmp.Path(), fs::perms::all);
        fs::permissions(program, fs::perms::all);
    }
    // Write permission is needed again to delete what the folder holds; TearDown runs before the
    // fixture's members are destroyed.
    void TearDown() override { fs::permissions(program, fs::perms::all); }
    void CloseProgramFolder() {
        // Mode 0555: the folder can still be entered and listed, so a seed in it stays readable.
        fs::permissions(program, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
};

TEST_F(RunningProgram, FolderRightsAreThoseOfTheOperator) {
    EXPECT_TRUE(AsOperator([&] { return platform::FolderWritable(program); }));
    CloseProgramFolder();
    EXPECT_TRUE(AsOperator([&] { return !platform::FolderWritable(program); }));
    EXPECT_FALSE(platform::FolderWritable(tmp / "missing"));
}

TEST_F(RunningProgram, ReadOnlyFolderUsesXdgConfigHome) {
    WriteBytes(program / "trivex.ini", "seed");
    CloseProgramFolder();
    const EnvVar xdg("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
    const EnvVar home("HOME", (tmp / "home").c_str());
    // The file is read inside the check as well, which shows that the account that seeded it can
    // read it.
    EXPECT_TRUE(AsOperator([&] {
        return platform::ConfigFilePath(program, "trivex.ini") == user / "trivex.ini" &&
               ReadBytes(user / "trivex.ini") == "seed";
    }));
}

TEST_F(RunningProgram, ReadOnlyFolderWithoutXdgConfigHomeUsesHome) {
    CloseProgramFolder();
    const EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    const EnvVar home("HOME", (tmp / "home").c_str());
    EXPECT_TRUE(AsOperator([&] {
        return platform::ConfigFilePath(program, "kdrvports.conf") ==
                   tmp / "home" / ".config" / "trivex" / "kdrvports.conf" &&
               fs::is_directory(tmp / "home" / ".config" / "trivex");
    }));
}

// A service started without HOME still finds the account's own folder.
TEST_F(RunningProgram, WithoutHomeTheAccountsFolderServes) {
    const EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    const EnvVar home("HOME", nullptr);
    // With both variables unset the expected folder comes from the account database entry of the
    // effective user.
    const passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    ASSERT_TRUE(fs::path(account->pw_dir).is_absolute());
    EXPECT_EQ(platform::UserConfigFolder(), fs::path(account->pw_dir) / ".config" / "trivex");
}

TEST_F(RunningProgram, WritableFolderIgnoresTheEnvironment) {
    const EnvVar xdg("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
    EXPECT_TRUE(AsOperator(
        [&] { return platform::ConfigFilePath(program, "trivex.ini") == program / "trivex.ini"; }));
    EXPECT_FALSE(fs::exists(user));
}

} // namespace
