// The library file name that the loader asks this system for: the name the program asks for.
#include "platform/Loader.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

class FileName : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(FileName, MapsTheWindowsName) {
    EXPECT_EQ(platform::PlatformLibraryFileName(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Names, FileName,
                         ::testing::Values(std::pair{"KSER410.DLL", "KSER410.DLL"},
                                           std::pair{"KDX1440Q.dll", "KDX1440Q.dll"}));

} // namespace
