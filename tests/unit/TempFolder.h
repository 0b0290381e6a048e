// Whole-file byte access for the tests that work in a temporary folder.
#pragma once

#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using TempFolder = testutil::TempDir;

// A file that the program creates takes this system's line ends.
inline std::string NativeLines(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += testutil::NativeLineEnd();
        else
            out += c;
    }
    return out;
}

inline void WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names of everything in the folder, to see that no temporary file was left behind.
inline std::size_t EntryCount(const std::filesystem::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++n;
    }
    return n;
}
