/*
 * Starts the simulator and talks to it line by line. The constructor reads its output until
 * "ready", picking up the UDP port and the pseudo-terminal path from lines that come before it;
 * Control then writes a line and reads on until an answer. Both turn their wait into one deadline,
 * so extra output lines cannot stretch it.
 */
#include "SimProcess.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace e2e {

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds readyWait)
    // Its control lines come through a pipe; it polls it, so an idle pipe never blocks it.
    : child_(program, args, {.input = true}) {
    const auto deadline = std::chrono::steady_clock::now() + readyWait;
    std::string seen;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::optional<std::string> line = child_.ReadLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line) {
            // The destructor does not run for a constructor that throws, so the child is stopped
            // here.
            Stop();
            throw std::runtime_error("qxsim did not get ready; it printed: " + seen);
        }
        seen += *line + "\n";
        if (*line == "ready") {
            return;
        }
        // The port follows the last colon, so those inside the brackets do not matter: "udp
        // [::1]:5000" gives 5000.
        if (line->rfind("udp ", 0) == 0) {
            // "udp 127.0.0.1:PORT" or "udp [::1]:PORT"
            udpPort_ = std::atoi(line->c_str() + line->rfind(':') + 1);
        } else if (line->rfind("pty ", 0) == 0) {
            ptyPath_ = line->substr(4);
        }
    }
}

std::string SimProcess::Control(const std::string& line, std::chrono::milliseconds wait) {
    if (!child_.WriteLine(line)) {
        throw std::runtime_error("qxsim takes no control line now");
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::optional<std::string> answer =
            child_.ReadLine(std::max(left, std::chrono::milliseconds(0)));
        if (!answer) {
            throw std::runtime_error("qxsim did not answer " + line);
        }
        // Other lines are read and dropped, so late output is not taken for the answer.
        if (*answer == "ok" || answer->rfind("error", 0) == 0) {
            return *answer;
        }
    }
}

SimProcess::~SimProcess() {
    Stop();
}

int SimProcess::Stop() {
    return child_.Stop(std::chrono::seconds(5));
}

} // namespace e2e
