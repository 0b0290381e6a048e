/*
 * Starts a program with posix_spawn, its streams on pipes, and collects what it writes until it
 * exits or is stopped. ReadLine and Pump poll the pipes and append through ReadInto to the same
 * two texts, which keep everything read. A descriptor of -1 means closed and a pid_ of -1 means
 * nothing is left to reap, so Wait, Stop and the destructor can follow one another.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testutil {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           Streams streams) {
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    // Close-on-exec keeps the test's pipe ends out of the child; the copies made by dup2 below
    // lose the flag and stay open there. A child that inherited the write end of its own input
    // would never see that input end.
    if (pipe2(out, O_CLOEXEC) != 0 || (streams.errorPipe && pipe2(err, O_CLOEXEC) != 0) ||
        (streams.input && pipe2(in, O_CLOEXEC) != 0)) {
        for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) {
            CloseFd(fd);
        }
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> text{program};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of text, so text must be complete before they are taken
    // and must outlive the spawn.
    for (auto& a : text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.input) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (streams.errorPipe) {
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    }
    // The result is the error number itself, not errno, and the program's path is used as given,
    // without a search of PATH.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here: while the test holds a write end itself, reading never
    // reaches the end of the output and Wait would not finish.
    CloseFd(out[1]);
    CloseFd(err[1]);
    CloseFd(in[0]);
    outFd_ = out[0];
    errFd_ = err[0];
    in_ = in[1];
    if (rc != 0) {
        // The destructor does not run after a throwing constructor, so the pipes are closed here.
        pid_ = -1;
        CloseFd(outFd_);
        CloseFd(errFd_);
        CloseFd(in_);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    Stop(std::chrono::seconds(5));
}

// Blocks when nothing is there, so callers poll first. An interrupted read counts as still open;
// the end of the stream or an error closes fd.
bool ChildProcess::ReadInto(int& fd, std::string& text) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) {
        return true;
    }
    CloseFd(fd);
    return false;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // lineStart_ marks the first character not yet returned, while out_ stays whole for Out().
        // With "ready\nab" the call returns "ready" and moves lineStart_ from 0 to 6; "ab" waits
        // for its newline.
        const size_t nl = out_.find('\n', lineStart_);
        if (nl != std::string::npos) {
            std::string line = out_.substr(lineStart_, nl - lineStart_);
            lineStart_ = nl + 1;
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{outFd_, POLLIN, 0};
        if (outFd_ < 0 || left <= 0) {
            return std::nullopt;
        }
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0 || !ReadInto(outFd_, out_)) {
            return std::nullopt;
        }
    }
}

bool ChildProcess::WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::CloseInput() {
    CloseFd(in_);
}

bool ChildProcess::Pump(int ms) {
    pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) {
        return false;
    }
    if (poll(p, 2, ms) <= 0) {
        return true;
    }
    // A hang-up must be read as well, since only the read that finds the end closes the
    // descriptor. A descriptor of -1 is skipped by poll and reports no events.
    if (p[0].revents & (POLLIN | POLLHUP)) {
        ReadInto(outFd_, out_);
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
        ReadInto(errFd_, err_);
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0) {
        kill(pid_, signal);
    }
}

int ChildProcess::Wait() {
    // The streams are drained before waitpid, because a child blocked on a full pipe could not
    // exit. Input stays open: a child that reads to its end needs CloseInput first.
    while (Pump(100)) {
    }
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
    CloseInput();
    int status = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + grace;
        pid_t r = 0;
        for (;;) {
            r = waitpid(pid_, &status, WNOHANG);
            // Zero means still running, so the loop ends at the deadline, once the child is
            // reaped, or on an error other than an interruption.
            if ((r == 0 && Clock::now() >= deadline) || (r != 0 && !(r < 0 && errno == EINTR))) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (r == 0) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // Once reaped, the id may be given to another process and must not be signalled again.
        pid_ = -1;
    }
    // What it wrote before it ended stays in Out() and Err(); a pipe that something else of its
    // own still holds open is not waited for.
    const auto drainUntil = Clock::now() + std::chrono::milliseconds(200);
    // Polling without a wait ends this as soon as nothing is ready; the 200 ms limit bounds a
    // surviving process that keeps writing.
    while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < drainUntil) {
        pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (poll(p, 2, 0) <= 0 || !Pump(0)) {
            break;
        }
    }
    CloseFd(outFd_);
    CloseFd(errFd_);
    return status;
}

} // namespace testutil
