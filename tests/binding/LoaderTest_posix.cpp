// The library file name that the loader asks this system for.
#include "platform/Loader.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

class FileName : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(FileName, MapsTheWindowsName) {
    EXPECT_EQ(platform::PlatformLibraryFileName(GetParam().first), GetParam().second);
}

// Only a .dll ending is dropped, in either case; the rest keeps its case and gains lib and .so.
// KMSER410 has no ending to drop, and DLL without a dot is a whole name.
INSTANTIATE_TEST_SUITE_P(Names, FileName,
                         ::testing::Values(std::pair{"KSER410.DLL", "libKSER410.so"},
                                           std::pair{"KDX1440Q.dll", "libKDX1440Q.so"},
                                           std::pair{"KMSER410", "libKMSER410.so"},
                                           std::pair{"DLL", "libDLL.so"}));

} // namespace
