/*
 * Finds the executable's folder through the /proc/self/exe link and puts the calling thread to
 * sleep.
 */
#include "platform/Paths.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace platform {

std::filesystem::path ExecutableFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link gives an empty path instead of an exception.
    if (ec) {
        return {};
    }
    return exe.parent_path();
}

void SleepMs(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace platform
