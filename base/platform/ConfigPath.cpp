#include "platform/ConfigPath.h"

#include "platform/Paths.h"

#include <system_error>

namespace platform {

namespace fs = std::filesystem;

fs::path UserConfigFolder(const char* xdgConfigHome, const char* home) {
    // Relative values are ignored: they would depend on the working folder.
    if (xdgConfigHome != nullptr && fs::path(xdgConfigHome).is_absolute()) {
        return fs::path(xdgConfigHome) / kUserConfigSubfolder;
    }
    if (home != nullptr && fs::path(home).is_absolute()) {
        return fs::path(home) / ".config" / kUserConfigSubfolder;
    }
    return {};
}

fs::path ConfigFilePath(const fs::path& programFolder, bool programFolderWritable, const std::string& name,
                        const fs::path& userFolder) {
    const fs::path beside = programFolder / name;
    if (programFolderWritable || userFolder.empty()) {
        return beside;
    }
    std::error_code ec;
    fs::create_directories(userFolder, ec);
    if (!fs::is_directory(userFolder, ec)) {
        return beside;
    }
    const fs::path own = userFolder / name;
    if (programFolder.empty() || fs::exists(fs::symlink_status(own, ec)) ||
        !fs::is_regular_file(beside, ec)) {
        return own;
    }
    // Never over a file that appeared meanwhile: the operator's own file always wins.
    fs::copy_file(beside, own, fs::copy_options::skip_existing, ec);
    if (ec && !fs::exists(own)) {
        // The file beside the executable still gives the system's settings to read.
        return beside;
    }
    return own;
}

fs::path ConfigFilePath(const fs::path& programFolder, const std::string& name) {
    return ConfigFilePath(programFolder, FolderWritable(programFolder), name, UserConfigFolder());
}

} // namespace platform
