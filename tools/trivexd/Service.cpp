/*
 * Tells systemd about the daemon's state when built with TRIVEXD_HAVE_SYSTEMD; otherwise the same
 * functions do nothing, so callers need no conditions of their own.
 */
#include "Service.h"

#ifdef TRIVEXD_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#include <time.h>
#endif

namespace trivexd::service {

#ifdef TRIVEXD_HAVE_SYSTEMD

void Ready(const std::string& status) {
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

// The reload counts as finished only at the next Ready, so one must follow.
void Reloading() {
    // From systemd 253 on, a reload is matched to its READY=1 by the monotonic time.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 2500 ns give 5000002.
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    sd_notify(0, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec)).c_str());
}

void Stopping() {
    sd_notify(0, "STOPPING=1");
}

void Alive() {
    sd_notify(0, "WATCHDOG=1");
}

std::chrono::microseconds WatchdogInterval() {
    uint64_t usec = 0;
    // Zero stands for both no watchdog and a failed query. Otherwise this is the full time-out, so
    // Alive must be called more often than that.
    return sd_watchdog_enabled(0, &usec) > 0 ? std::chrono::microseconds(usec) : std::chrono::microseconds(0);
}

#else

void Ready(const std::string&) {}
void Reloading() {}
void Stopping() {}
void Alive() {}
std::chrono::microseconds WatchdogInterval() {
    return std::chrono::microseconds(0);
}

#endif

} // namespace trivexd::service
