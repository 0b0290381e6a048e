/*
 * Runs the simulator as a child process and talks to it through two pipes, one into its standard
 * input and one from its standard output. The constructor spawns it and reads its output until the
 * line "ready", picking up the UDP port and the terminal path on the way. Bytes read but not yet
 * split into lines stay in pending_, which the constructor hands on to Control, so an answer may
 * arrive in pieces. Control sends one line and waits for its answer. Stop ends and reaps the
 * child, and both the destructor and a failed start go through it.
 */
#include "SimProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Never returns a negative number, because poll takes one as "wait for ever". A deadline already
// past gives 0, which makes poll look once and return.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds readyWait) {
    int pipeFds[2];
    int inFds[2];
    // Close-on-exec keeps the child from inheriting the parent's ends. If it held the write end of
    // its own input, closing in_ in Stop would never show it an end of file. The dup2 actions
    // below make copies without the flag, so the child keeps just its standard streams.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    if (pipe2(inFds, O_CLOEXEC) != 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> argvText;
    argvText.push_back(program);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argvText, so that vector must be complete before this
    // loop and must outlive the spawn.
    for (auto& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its control lines come through a pipe; it polls it, so an idle pipe never blocks it.
    posix_spawn_file_actions_adddup2(&actions, inFds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. With this write end still open here, the read below would
    // not see an end of file when the child dies early.
    close(pipeFds[1]);
    close(inFds[0]);
    in_ = inFds[1];
    // posix_spawn returns the error number itself, which is why the message uses rc and not errno.
    if (rc != 0) {
        close(pipeFds[0]);
        close(in_);
        in_ = -1;
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    out_ = pipeFds[0];

    const auto deadline = Clock::now() + readyWait;
    std::string seen;
    std::string& pending = pending_;
    bool ready = false;
    while (!ready) {
        pollfd p{out_, POLLIN, 0};
        const int r = poll(&p, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        char buf[256];
        // Zero stands for a timeout as well as for an end of file, so both, like a read error, end
        // in the same exception.
        const ssize_t n = r > 0 ? read(out_, buf, sizeof buf) : 0;
        if (n <= 0) {
            // A destructor does not run for an object whose constructor throws, so the child must
            // be stopped and reaped here.
            Stop();
            throw std::runtime_error("qxsim did not get ready; it printed: " + seen);
        }
        seen.append(buf, static_cast<size_t>(n));
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == "ready") {
                ready = true;
            } else if (line.rfind("udp ", 0) == 0) {
                // "udp 127.0.0.1:PORT" or "udp [::1]:PORT"
                const auto colon = line.rfind(':');
                // The last colon is the one before the port even in an IPv6 address: "udp
                // [::1]:5001" gives 5001.
                udpPort_ = std::atoi(line.c_str() + colon + 1);
            } else if (line.rfind("pty ", 0) == 0) {
                ptyPath_ = line.substr(4);
            }
        }
    }
}

// The first line that is "ok" or starts with "error" counts as the answer, and other lines before
// it are dropped. An "error" answer is returned to the caller; silence, a closed pipe or a short
// write throws.
std::string SimProcess::Control(const std::string& line, std::chrono::milliseconds wait) {
    const std::string text = line + "\n";
    if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("qxsim takes no control line now");
    }
    const auto deadline = Clock::now() + wait;
    for (;;) {
        size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            const std::string answer = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (answer == "ok" || answer.rfind("error", 0) == 0) {
                return answer;
            }
        }
        pollfd p{out_, POLLIN, 0};
        const int r = poll(&p, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        char buf[256];
        const ssize_t n = r > 0 ? read(out_, buf, sizeof buf) : 0;
        if (n <= 0) {
            throw std::runtime_error("qxsim did not answer " + line);
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

SimProcess::~SimProcess() {
    Stop();
}

// Returns the raw wait status, or -1 when there is no child, so a second call does nothing. The
// child gets five seconds to leave after SIGTERM, looked at every 5 ms; then SIGKILL, which it
// cannot catch, lets the last waitpid block without a limit.
int SimProcess::Stop() {
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    pid_t r = 0;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (r == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    return status;
}

} // namespace e2e
