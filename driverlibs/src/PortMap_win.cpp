#include "PortMap.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace kdrv {

// Opened for reading only and checked after opening: a device, a pipe or a folder in the file's
// place maps nothing, and neither does a file larger than the limit or one that grows past it.
std::optional<std::string> ReadPortMapText(const std::filesystem::path& file) {
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nFileSizeHigh == 0 &&
        info.nFileSizeLow <= kPortMapLimit) {
        std::string bytes(kPortMapLimit + 1, '\0');
        size_t have = 0;
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(h, bytes.data() + have, static_cast<DWORD>(bytes.size() - have), &n, nullptr)) {
                break;
            }
            if (n == 0) {
                bytes.resize(have);
                text = std::move(bytes);
                break;
            }
            have += n;
            if (have == bytes.size()) {
                break;
            }
        }
    }
    CloseHandle(h);
    return text;
}

// The device namespace form reaches COM10 and above too, which the bare name does not.
std::string DefaultComDevice(int comPort) {
    return "\\\\.\\COM" + std::to_string(comPort);
}

// The serial ports that the system lists, where a USB driver's device name says "USB" or "VCP".
std::optional<std::string> FirstUsbSerialDevice() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::vector<int> numbers;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameSize = sizeof name;
        char value[32];
        DWORD valueSize = sizeof value - 1;
        DWORD type = 0;
        const LONG rc = RegEnumValueA(key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(value),
                                      &valueSize);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        value[valueSize] = '\0';
        const std::string device(name, nameSize);
        const std::string port(value);
        if ((device.find("USB") != std::string::npos || device.find("VCP") != std::string::npos) &&
            port.size() > 3 && port.compare(0, 3, "COM") == 0) {
            const int n = std::atoi(port.c_str() + 3);
            if (n > 0) {
                numbers.push_back(n);
            }
        }
    }
    RegCloseKey(key);
    if (numbers.empty()) {
        return std::nullopt;
    }
    return DefaultComDevice(*std::min_element(numbers.begin(), numbers.end()));
}

} // namespace kdrv
