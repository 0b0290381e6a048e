/*
 * Answers where the program, its modules and the operator's configuration live on Windows, and
 * whether a folder can be written to. ExecutableFolder and CodeFolder differ only in the module
 * handle they pass to ModuleFolder. An empty path stands for failure throughout.
 */
#include "platform/Paths.h"

#include "platform/ConfigPath.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace platform {

namespace {

std::filesystem::path ModuleFolder(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // it whole. The buffer then doubles, from 260 to 520 characters and on.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::filesystem::path ExecutableFolder() {
    return ModuleFolder(nullptr);
}

std::filesystem::path CodeFolder(const void* address) {
    HMODULE module = nullptr;
    // The reference count stays unchanged, so the handle needs no FreeLibrary here.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    return ModuleFolder(module);
}

bool FolderWritable(const std::filesystem::path& folder) {
    // Access rights here come from lists that no attribute shows: creating a file is the test.
    if (folder.empty()) {
        return false;
    }
    const std::filesystem::path probe = folder / ("trivex-" + std::to_string(GetCurrentProcessId()) + ".tmp");
    // CREATE_NEW never opens an existing file, so nothing of that name is overwritten, and the
    // probe vanishes when its handle closes.
    const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(h);
    return true;
}

std::filesystem::path UserConfigFolder() {
    const wchar_t* appData = _wgetenv(L"APPDATA");
    if (appData == nullptr || !std::filesystem::path(appData).is_absolute()) {
        return {};
    }
    return std::filesystem::path(appData) / kUserConfigSubfolder;
}

void SleepMs(unsigned milliseconds) {
    Sleep(milliseconds);
}

} // namespace platform
