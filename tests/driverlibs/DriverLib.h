// Loads one of the real driver libraries by dlopen, from a private copy when a test needs its own
// port mapping file beside the library.
#pragma once

#include "KdrvAbi.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drvtest {

using TempDir = testutil::TempDir;

class DriverLib {
  public:
    // From the build's bin folder.
    explicit DriverLib(const std::string& prefix);
    // From a copy in folder, so that folder's mapping file applies.
    DriverLib(const std::string& prefix, const std::filesystem::path& folder);
    ~DriverLib();
    DriverLib(const DriverLib&) = delete;
    DriverLib& operator=(const DriverLib&) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    void* Symbol(const std::string& suffix) const;

    template <class Fn> Fn Entry(const std::string& suffix) const {
        return reinterpret_cast<Fn>(Symbol(suffix));
    }

    // _Error's text, decoded from Windows-1250 with iconv.
    std::string ErrorText(int32_t code) const;

  private:
    void Load(const std::filesystem::path& file);
    std::string prefix_;
    void* handle_ = nullptr;
};

std::filesystem::path LibraryFile(const std::string& prefix);

// Cells from cell 0 up to the first 0 cell (at most KDRV_TEXT_CELLS), as UTF-8.
std::string CellsToUtf8(const int32_t* cells);

std::string Hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromHex(const std::string& text);

} // namespace drvtest
