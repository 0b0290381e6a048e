/*
 * Loads, queries and frees DLLs through the Windows loader, keeping the working folder out of the
 * search. LoadSharedLibrary tries the given folder first and the default search directories
 * second; the handle it returns serves FindSymbol and finally FreeSharedLibrary, both of which
 * accept null.
 */
#include "platform/Loader.h"

#include <windows.h>

namespace platform {

std::string PlatformLibraryFileName(std::string_view windowsName) {
    return std::string(windowsName);
}

LibraryHandle LoadSharedLibrary(const std::filesystem::path& folder, std::string_view windowsName,
                                std::string* error) {
    const std::string file = PlatformLibraryFileName(windowsName);
    if (file.find_first_of("/\\") != std::string::npos) {
        if (error)
            *error = "library name with a folder part: " + file;
        return nullptr;
    }
    // Keep the working folder out of the search of the library and of its dependencies.
    SetDllDirectoryA("");
    // A relative folder would be resolved against the working folder, so it is skipped and only
    // the default search remains.
    if (folder.is_absolute()) {
        const std::string full = (folder / file).string();
        if (HMODULE h = LoadLibraryA(full.c_str()))
            return h;
    }
    if (HMODULE h = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
        return h;
    // Reports the second attempt only; the reason why the copy in folder failed to load is not
    // kept.
    if (error)
        *error = "LoadLibrary failed, error " + std::to_string(GetLastError());
    return nullptr;
}

void* FindSymbol(LibraryHandle library, const char* name) {
    if (!library || !name)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeSharedLibrary(LibraryHandle library) {
    if (library)
        FreeLibrary(static_cast<HMODULE>(library));
}

} // namespace platform
