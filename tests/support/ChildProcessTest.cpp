// How a test's child process ends: SIGTERM first, SIGKILL only after the grace, reaped, and its pipes
// closed with what it wrote kept.
#include "ChildProcess.h"
#include "TempDir.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

testutil::ChildProcess Shell(const std::string& script) {
    return testutil::ChildProcess("/bin/sh", {"-c", script}, {.input = true, .errorPipe = true});
}

} // namespace

TEST(ChildProcess, StopEndsReapsAndClosesThePipesKeepingWhatWasWritten) {
    // (what, script, grace, the signal it ends by)
    const struct {
        const char* what;
        const char* script;
        std::chrono::milliseconds grace;
        int signal;
    } cases[] = {
        {"ends on SIGTERM", "echo ready; echo said >&2; exec sleep 30", 5s, SIGTERM},
        // An ignored signal stays ignored across exec: only SIGKILL ends this one.
        {"ignores SIGTERM", "trap '' TERM; echo ready; echo said >&2; exec sleep 30", 300ms, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = OpenDescriptors();
        auto child = Shell(c.script);
        ASSERT_EQ(child.ReadLine(5s).value_or(""), "ready");
        while (child.Err().empty() && child.Pump(100)) {
        }
        const pid_t pid = child.Pid();
        const int status = child.Stop(c.grace);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_EQ(kill(pid, 0), -1) << "reaped";
        EXPECT_EQ(OpenDescriptors(), before) << "its pipes closed";
        EXPECT_EQ(child.Out(), "ready\n");
        EXPECT_EQ(child.Err(), "said\n");
        EXPECT_EQ(child.Stop(c.grace), -1) << "stopped already";
    }
}

TEST(ChildProcess, ADestroyedChildGetsSIGTERMFirst) {
    testutil::TempDir dir;
    const auto mark = dir.Path() / "term";
    {
        auto child = Shell("trap 'echo term > " + mark.string() +
                           "; exit 0' TERM; echo ready; "
                           "while :; do sleep 0.05; done");
        ASSERT_EQ(child.ReadLine(5s).value_or(""), "ready");
    }
    std::ifstream in(mark);
    std::string said;
    std::getline(in, said);
    EXPECT_EQ(said, "term");
}
