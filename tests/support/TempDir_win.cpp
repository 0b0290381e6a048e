#include "TempDir.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testutil {

// No mkdtemp here: a random name, taken only if the folder did not exist yet.
std::filesystem::path MakeTempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            std::filesystem::temp_directory_path() / ("trivex-test-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec))
            return candidate;
    }
    throw std::runtime_error("cannot create a temporary folder");
}

const char* NativeLineEnd() {
    return "\r\n";
}

} // namespace testutil
