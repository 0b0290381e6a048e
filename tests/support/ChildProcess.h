// A program that a test starts: its standard output (and, when asked, its standard input and error)
// on pipes of the test, stopped by its process id and never left running.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testutil {

class ChildProcess {
  public:
    struct Streams {
        bool input = false;     // a pipe for WriteLine; else /dev/null
        bool errorPipe = false; // standard error collected apart; else the test's own
    };
    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, Streams streams);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // The next line of standard output; nothing when the output ended or wait passed first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds wait);
    bool WriteLine(const std::string& line);
    void CloseInput();

    // Reads what the streams hold within ms into Out() and Err(); false once both ended.
    bool Pump(int ms);
    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

    void Signal(int signal);
    // Reads the streams to their end and waits for the exit: its status, or 128 + the signal.
    int Wait();
    // SIGTERM, then at most grace for the exit, SIGKILL after that; reaped, its pipes read for
    // what is there and closed. The wait status, or -1 when it was stopped already. The destructor
    // stops it so, with five seconds' grace.
    int Stop(std::chrono::milliseconds grace);

  private:
    bool ReadInto(int& fd, std::string& text);

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    size_t lineStart_ = 0;
};

} // namespace testutil
