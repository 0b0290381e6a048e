#pragma once

#include <filesystem>

namespace platform {

// The folder part of the running executable's full path, whatever the working folder is.
std::filesystem::path ExecutableFolder();

// The folder of the executable or shared library that holds the code at address: a driver library
// passes one of its own functions and so finds its folder, whichever program loaded it.
std::filesystem::path CodeFolder(const void* address);

// Whether this process may create files in the folder.
bool FolderWritable(const std::filesystem::path& folder);

// The operator's configuration folder of the program (ConfigPath.h): from XDG_CONFIG_HOME or HOME,
// and without HOME from the account database.
std::filesystem::path UserConfigFolder();

void SleepMs(unsigned milliseconds);

} // namespace platform
