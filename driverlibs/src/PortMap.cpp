#include "PortMap.h"

#include "platform/ConfigPath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <libserialport.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdrv {

namespace {

std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A mapping for every COM port fits many times over; anything larger is not a mapping file.
constexpr off_t kPortMapLimit = 64 * 1024;

// The whole text of a regular file of at most kPortMapLimit bytes. Opened without blocking and
// checked after opening, so that a FIFO or a device put in the file's place cannot hold _Init.
std::optional<std::string> ReadPortMapText(const std::filesystem::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kPortMapLimit) {
        std::string bytes(static_cast<size_t>(kPortMapLimit) + 1, '\0');
        size_t have = 0;
        for (;;) {
            const ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
            if (n > 0) {
                have += static_cast<size_t>(n);
                if (have < bytes.size()) {
                    continue;
                }
            } else if (n < 0 && errno == EINTR) {
                continue;
            }
            // A read error, or a file that grew past the limit while being read, maps nothing.
            if (n == 0) {
                bytes.resize(have);
                text = std::move(bytes);
            }
            break;
        }
    }
    close(fd);
    return text;
}

} // namespace

std::optional<std::string> LookUpPort(std::string_view fileText, std::string_view key) {
    while (!fileText.empty()) {
        const size_t end = fileText.find('\n');
        std::string_view line = Trim(fileText.substr(0, end));
        fileText = end == std::string_view::npos ? std::string_view{} : fileText.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || !SameIgnoringCase(Trim(line.substr(0, eq)), key)) {
            continue;
        }
        const std::string_view value = Trim(line.substr(eq + 1));
        if (!value.empty()) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::filesystem::path LibraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return std::filesystem::absolute(info.dli_fname).parent_path();
}

std::filesystem::path PortMapFile() {
    const std::filesystem::path folder = LibraryFolder();
    if (folder.empty()) {
        return {};
    }
    return platform::ConfigFilePath(folder, kPortMapFile);
}

std::optional<std::string> MappedDevice(std::string_view key) {
    const std::filesystem::path file = PortMapFile();
    if (file.empty()) {
        return std::nullopt;
    }
    const auto text = ReadPortMapText(file);
    if (!text) {
        return std::nullopt;
    }
    return LookUpPort(*text, key);
}

std::optional<std::string> ComDevice(int comPort) {
    if (comPort < 1) {
        return std::nullopt;
    }
    if (auto mapped = MappedDevice("COM" + std::to_string(comPort))) {
        return mapped;
    }
    return "/dev/ttyS" + std::to_string(comPort - 1);
}

std::optional<std::string> UsbConverterDevice() {
    if (auto mapped = MappedDevice(kUsbConverterKey)) {
        return mapped;
    }
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        return std::nullopt;
    }
    std::vector<std::string> usb;
    for (sp_port** p = ports; *p != nullptr; ++p) {
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
            usb.emplace_back(sp_get_port_name(*p));
        }
    }
    sp_free_port_list(ports);
    if (usb.empty()) {
        return std::nullopt;
    }
    return *std::min_element(usb.begin(), usb.end());
}

} // namespace kdrv
