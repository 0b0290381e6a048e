#include "PortMap.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <libserialport.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdrv {

// Opened without blocking and checked after opening, so that a FIFO or a device put in the file's
// place cannot hold _Init.
std::optional<std::string> ReadPortMapText(const std::filesystem::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kPortMapLimit)) {
        std::string bytes(kPortMapLimit + 1, '\0');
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

std::string DefaultComDevice(int comPort) {
    return "/dev/ttyS" + std::to_string(comPort - 1);
}

std::optional<std::string> FirstUsbSerialDevice() {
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
