// The shared-library loader on its own: the file name mapping and the search order.
#include "platform/Loader.h"
#include "KdrvAbi.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Calls the plain library's _Init; the handle base tells which copy was loaded.
int32_t InitHandleOf(platform::LibraryHandle lib) {
    // The cast must match the real signature, since nothing checks it. -1 differs from both
    // handles expected below.
    auto init = reinterpret_cast<KdrvInitValueFn>(platform::FindSymbol(lib, "TRIVEXSTD_Init"));
    if (!init)
        return -1;
    int32_t handle = 0;
    init(&handle, 7);
    return handle;
}

// Both copies have the same file name, and the handle tells them apart: 1000 + 7 from the given
// folder, 2000 + 7 from the standard search, which is reached once the folder has no such file.
TEST(Loader, FolderFirstThenStandardSearch) {
    std::string error;
    platform::LibraryHandle lib = platform::LoadSharedLibrary(PLAIN_DRIVER_DIR, "TRIVEXSTD.DLL", &error);
    ASSERT_NE(lib, nullptr) << error;
    EXPECT_EQ(InitHandleOf(lib), 1007);
    platform::FreeSharedLibrary(lib);

    {
        testutil::TempDir empty;
        lib = platform::LoadSharedLibrary(empty.Path(), "TRIVEXSTD.DLL", &error);
    }
    ASSERT_NE(lib, nullptr) << error;
    EXPECT_EQ(InitHandleOf(lib), 2007);
    EXPECT_EQ(platform::FindSymbol(lib, "TRIVEXSTD_Nothing"), nullptr);
    platform::FreeSharedLibrary(lib);
}

TEST(Loader, RefusesWhatItCannotOrMustNotLoad) {
    for (const char* name : {"NOSUCHLIB.DLL", "../stdsearch/TRIVEXSTD.DLL", "/usr/lib/TRIVEXSTD.DLL"}) {
        // Fresh in each round, so a message left by the previous name cannot satisfy the check.
        std::string error;
        EXPECT_EQ(platform::LoadSharedLibrary(PLAIN_DRIVER_DIR, name, &error), nullptr) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    // Both calls must accept null; for the second, returning at all is the test.
    EXPECT_EQ(platform::FindSymbol(nullptr, "TRIVEXSTD_Init"), nullptr);
    platform::FreeSharedLibrary(nullptr);
}

} // namespace
