// The daemon's side of the service manager's protocol: readiness, reload, stop and the watchdog
// (sd_notify(3)). Without libsystemd, or when not started by the service manager, each call does
// nothing.
#pragma once

#include <chrono>
#include <string>

namespace trivexd::service {

// READY=1, with a status line for systemctl status.
void Ready(const std::string& status);
// RELOADING=1: the service manager waits for the next Ready.
void Reloading();
// STOPPING=1.
void Stopping();
// WATCHDOG=1: every poller makes progress.
void Alive();
// How often the watchdog expects Alive; zero when it is not enabled.
std::chrono::microseconds WatchdogInterval();

} // namespace trivexd::service
