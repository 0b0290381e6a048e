/*
 * Turns a COM number or the USB converter into a device name. The mapping file is asked first;
 * when it is absent, unreadable or lacks the key, the system's default is used instead, so a
 * missing file is no error.
 */
#include "PortMap.h"

#include "platform/ConfigPath.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace kdrv {

std::optional<std::string> LookUpPort(std::string_view fileText, std::string_view key) {
    while (!fileText.empty()) {
        const size_t end = fileText.find('\n');
        std::string_view line = platform::Trim(fileText.substr(0, end));
        // The last line may lack a newline; the rest then becomes empty, which ends the loop.
        fileText = end == std::string_view::npos ? std::string_view{} : fileText.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos ||
            !platform::SameIgnoringAsciiCase(platform::Trim(line.substr(0, eq)), key)) {
            continue;
        }
        const std::string_view value = platform::Trim(line.substr(eq + 1));
        // An entry without a value is passed over: after "COM3=", a later "COM3=/dev/ttyS7" still
        // answers.
        if (!value.empty()) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::filesystem::path LibraryFolder() {
    // The address of a function inside this library identifies the module whose folder is wanted.
    return platform::CodeFolder(reinterpret_cast<const void*>(&LibraryFolder));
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
    // Must come before the fallback: the POSIX default subtracts 1, so 0 would give "/dev/ttyS-1",
    // while 3 gives "/dev/ttyS2".
    if (comPort < 1) {
        return std::nullopt;
    }
    if (auto mapped = MappedDevice("COM" + std::to_string(comPort))) {
        return mapped;
    }
    return DefaultComDevice(comPort);
}

std::optional<std::string> UsbConverterDevice() {
    if (auto mapped = MappedDevice(kUsbConverterKey)) {
        return mapped;
    }
    return FirstUsbSerialDevice();
}

} // namespace kdrv
