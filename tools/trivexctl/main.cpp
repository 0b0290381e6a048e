// trivexctl: the module commands of Trivex from a command line, over the same core and driver
// libraries as the program.
#include "Ctl.h"
#include "CtlShared.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace {

void OnInterrupt(int) {
    ctl::RequestInterrupt();
}

} // namespace

int main(int argc, char** argv) {
    const ctl::ParseResult parsed = ctl::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.ok) {
        std::cerr << "trivexctl: " << parsed.error << "\n";
        return ctl::ExitUsage;
    }
    // No SA_RESTART: a driver waiting for a reply wakes, and the command stops before its next exchange.
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return ctl::Run(parsed.command, std::cout, std::cerr);
}
