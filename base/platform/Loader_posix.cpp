#include "platform/Loader.h"

#include "platform/Text.h"

#include <dlfcn.h>

#include <mutex>

namespace platform {

namespace {

// The C library loads and unloads under a lock of its own, which ThreadSanitizer does not see: a
// library unloaded on one thread (its globals destroyed) and loaded again at the same address on
// another would look like a race on those globals. This lock gives the same order, visibly.
// Recursive, as a library's constructor may load another.
std::recursive_mutex& LoaderLock() {
    static std::recursive_mutex lock;
    return lock;
}

} // namespace

std::string PlatformLibraryFileName(std::string_view windowsName) {
    std::string_view base = windowsName;
    if (base.size() > 4) {
        if (AsciiLower(base.substr(base.size() - 4)) == ".dll")
            base.remove_suffix(4);
    }
    return "lib" + std::string(base) + ".so";
}

LibraryHandle LoadSharedLibrary(const std::filesystem::path& folder, std::string_view windowsName,
                                std::string* error) {
    const std::string file = PlatformLibraryFileName(windowsName);
    std::string errors;
    std::lock_guard lock(LoaderLock());
    // A name with a folder part would let dlopen look relative to the working folder.
    if (file.find('/') != std::string::npos) {
        if (error)
            *error = "library name with a folder part: " + std::string(windowsName);
        return nullptr;
    }
    // A relative folder would be resolved against the working folder, which is never searched.
    if (folder.is_absolute()) {
        const std::string full = (folder / file).string();
        if (void* h = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL))
            return h;
        if (const char* e = dlerror())
            errors = e;
    }
    // Without a slash, dlopen uses the standard library search only.
    if (void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))
        return h;
    if (const char* e = dlerror())
        errors += (errors.empty() ? "" : "; ") + std::string(e);
    if (error)
        *error = errors;
    return nullptr;
}

void* FindSymbol(LibraryHandle library, const char* name) {
    if (!library || !name)
        return nullptr;
    return dlsym(library, name);
}

void FreeSharedLibrary(LibraryHandle library) {
    if (!library)
        return;
    std::lock_guard lock(LoaderLock());
    dlclose(library);
}

} // namespace platform
