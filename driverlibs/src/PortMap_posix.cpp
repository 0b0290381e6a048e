#include "PortMap.h"

#include <algorithm>
#include <vector>

#include <dlfcn.h>
#include <libserialport.h>

namespace kdrv {

std::filesystem::path LibraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return std::filesystem::absolute(info.dli_fname).parent_path();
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
