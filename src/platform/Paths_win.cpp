/*
 * Finds the executable's folder with a buffer that grows until the path fits, and wraps Sleep.
 */
#include "platform/Paths.h"

#include <windows.h>

#include <string>

namespace platform {

std::filesystem::path ExecutableFolder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        // A truncated path returns n equal to the buffer size, so only a smaller n is complete;
        // otherwise the buffer doubles, 260 to 520, and the call repeats.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

void SleepMs(unsigned milliseconds) {
    Sleep(milliseconds);
}

} // namespace platform
