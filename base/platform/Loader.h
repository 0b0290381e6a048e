// Loading of shared libraries by their Windows file name ("KSER410.DLL").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

using LibraryHandle = void*;

// The one place that maps a Windows library name to this platform's file name:
// "KSER410.DLL" -> "libKSER410.so" here, unchanged on Windows.
std::string PlatformLibraryFileName(std::string_view windowsName);

// Looks in folder first, then in the system's standard library search; never in the working
// folder. Returns nullptr and the loader's text in error when the library cannot be loaded.
LibraryHandle LoadSharedLibrary(const std::filesystem::path& folder, std::string_view windowsName,
                                std::string* error = nullptr);
void* FindSymbol(LibraryHandle library, const char* name);
void FreeSharedLibrary(LibraryHandle library);

} // namespace platform
