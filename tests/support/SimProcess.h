// Runs the module simulator qxsim as a child process: started with its options, ready once it says
// so, stopped by its process id.
#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

class SimProcess {
  public:
    // Starts program with args and waits, at most readyWait, for its "ready" line. Throws
    // std::runtime_error (with what the simulator printed) when it ends or stays silent instead.
    SimProcess(const std::string& program, const std::vector<std::string>& args,
               std::chrono::milliseconds readyWait = std::chrono::seconds(10));
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // 0 when it has no UDP listener.
    int UdpPort() const { return udpPort_; }
    // Empty when it has no pseudo-terminal.
    const std::string& PtyPath() const { return ptyPath_; }
    pid_t Pid() const { return child_.Pid(); }

    // Sends one control line ("inputs 0x5", "status 0x20") and gives the simulator's answer ("ok" or
    // "error ..."). Throws std::runtime_error when no answer comes within the wait.
    std::string Control(const std::string& line, std::chrono::milliseconds wait = std::chrono::seconds(5));

    // SIGTERM, then a bounded wait; SIGKILL only if it outlives that. Returns the wait status,
    // or -1 when it was already stopped. Safe to call twice.
    int Stop();

  private:
    testutil::ChildProcess child_;
    int udpPort_ = 0;
    std::string ptyPath_;
};

} // namespace e2e
