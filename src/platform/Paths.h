#pragma once

#include <filesystem>

namespace platform {

// The folder part of the running executable's full path, whatever the working folder is.
std::filesystem::path ExecutableFolder();

void SleepMs(unsigned milliseconds);

} // namespace platform
