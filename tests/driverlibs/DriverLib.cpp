/*
 * Loads a driver library, either in place or from a copy made in a given folder, and finds its
 * entry points by joining prefix and suffix, as in KSER410_Init. The library stays loaded for the
 * object's lifetime, so function pointers taken from it must not be used afterwards. The free
 * functions turn the libraries' text cells into UTF-8 and convert bytes to and from hex.
 */
#include "DriverLib.h"

#include <dlfcn.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace drvtest {

std::filesystem::path LibraryFile(const std::string& prefix) {
    return std::filesystem::path(KDRV_LIB_DIR) / ("lib" + prefix + ".so");
}

DriverLib::DriverLib(const std::string& prefix) : prefix_(prefix) {
    Load(LibraryFile(prefix));
}

DriverLib::DriverLib(const std::string& prefix, const std::filesystem::path& folder) : prefix_(prefix) {
    const auto copy = folder / LibraryFile(prefix).filename();
    std::filesystem::copy_file(LibraryFile(prefix), copy, std::filesystem::copy_options::overwrite_existing);
    Load(copy);
}

void DriverLib::Load(const std::filesystem::path& file) {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test, and
    // RTLD_LOCAL keeps one library's symbols from serving another.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // Not fatal: the object lives on with Loaded() false and Symbol() returning null.
        ADD_FAILURE() << "dlopen " << file << ": " << dlerror();
    }
}

DriverLib::~DriverLib() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

void* DriverLib::Symbol(const std::string& suffix) const {
    if (handle_ == nullptr) {
        return nullptr;
    }
    return dlsym(handle_, (prefix_ + "_" + suffix).c_str());
}

std::string DriverLib::ErrorText(int32_t code) const {
    std::vector<int32_t> cells(KDRV_BUFFER_CELLS, -1);
    const auto error = Entry<KdrvErrorFn>("Error");
    if (error == nullptr || error(code, cells.data()) != 0) {
        return "<no text>";
    }
    return CellsToUtf8(cells.data());
}

std::string CellsToUtf8(const int32_t* cells) {
    std::string bytes;
    for (int i = 0; i < KDRV_TEXT_CELLS && cells[i] != 0; ++i) {
        bytes += static_cast<char>(cells[i]);
    }
    iconv_t cd = iconv_open("UTF-8", "WINDOWS-1250");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return "<no iconv>";
    }
    // A Windows-1250 character takes at most three bytes in UTF-8, as the euro sign does (80
    // becomes E2 82 AC).
    std::string out(bytes.size() * 3 + 1, '\0');
    char* in = bytes.data();
    size_t inLeft = bytes.size();
    char* o = out.data();
    size_t outLeft = out.size();
    const size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) {
        return "<invalid Windows-1250>";
    }
    out.resize(out.size() - outLeft);
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    // Room for the space, two digits and the terminating zero.
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
        s += b;
    }
    return s;
}

std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) {
        // Text that is not hex makes stoul throw.
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

} // namespace drvtest
