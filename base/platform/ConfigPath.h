// Where the program and its driver libraries keep their own files (trivex.ini, kdrvports.conf):
// beside the executable where the operator may write there, as a copy run from a folder of its own
// does; otherwise in the operator's configuration folder, because an installed program's folder
// belongs to the system and every change written there would be lost.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

inline constexpr const char* kUserConfigSubfolder = "trivex";

// The operator's configuration folder of the program: $XDG_CONFIG_HOME/trivex, or
// $HOME/.config/trivex where XDG_CONFIG_HOME is unset, empty or not absolute. Empty when neither
// names an absolute folder. Null stands for an unset variable.
std::filesystem::path UserConfigFolder(const char* xdgConfigHome, const char* home);

// The file `name` for a program in programFolder. Where that folder is not writable: the file in
// userFolder, which is created when missing, and a missing file there starts as a copy of the one
// in programFolder. Falls back to programFolder when userFolder is empty or cannot be made.
std::filesystem::path ConfigFilePath(const std::filesystem::path& programFolder, bool programFolderWritable,
                                     const std::string& name, const std::filesystem::path& userFolder);

// The same for the running process, with FolderWritable and UserConfigFolder() of Paths.h.
std::filesystem::path ConfigFilePath(const std::filesystem::path& programFolder, const std::string& name);

} // namespace platform
