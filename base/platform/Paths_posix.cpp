#include "platform/Paths.h"

#include "platform/ConfigPath.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

std::filesystem::path ExecutableFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return exe.parent_path();
}

std::filesystem::path CodeFolder(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return std::filesystem::absolute(info.dli_fname).parent_path();
}

bool FolderWritable(const std::filesystem::path& folder) {
    return !folder.empty() && access(folder.c_str(), W_OK | X_OK) == 0;
}

std::filesystem::path UserConfigFolder() {
    const char* home = std::getenv("HOME");
    // The reentrant form: the driver libraries look the folder up from several lines' threads.
    passwd entry{};
    passwd* account = nullptr;
    std::vector<char> buffer;
    if (home == nullptr) {
        // A session without HOME (a service, a bare su) still has an account with a home folder.
        buffer.resize(16384);
        if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &account) == 0 && account) {
            home = account->pw_dir;
        }
    }
    return UserConfigFolder(std::getenv("XDG_CONFIG_HOME"), home);
}

void SleepMs(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace platform
