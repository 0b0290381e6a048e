/*
 * Hands each line to one process-wide sink or, without one, to standard error, under a mutex that
 * keeps concurrent lines whole.
 */
#include "Log.h"

#include <cstdio>
#include <mutex>

namespace trivexd {
namespace {
std::mutex logMutex;
std::function<void(const std::string&)> logSink;
} // namespace

void Log(const std::string& line) {
    std::lock_guard lock(logMutex);
    if (logSink) {
        // Called with logMutex held, so a sink must not log itself.
        logSink(line);
        return;
    }
    std::fprintf(stderr, "trivexd: %s\n", line.c_str());
    std::fflush(stderr);
}

void SetLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(logMutex);
    logSink = std::move(sink);
}

} // namespace trivexd
