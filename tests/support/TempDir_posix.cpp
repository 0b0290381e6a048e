/*
 * Makes the temporary folder with mkdtemp, which creates it under an unused name and writes that
 * name into the pattern.
 */
#include "TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testutil {

std::filesystem::path MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trivex-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

const char* NativeLineEnd() {
    return "\n";
}

} // namespace testutil
