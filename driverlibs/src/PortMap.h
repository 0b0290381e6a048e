// Which device a COM number or the USB converter names: a small mapping file beside the libraries
// or in the operator's configuration folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kdrv {

inline constexpr const char* kPortMapFile = "kdrvports.conf";
inline constexpr const char* kUsbConverterKey = "UX-1410";

// The value of key (letter case ignored) in the mapping file text; the first occurrence counts.
std::optional<std::string> LookUpPort(std::string_view fileText, std::string_view key);

// The folder that holds this library, whatever the working folder is.
std::filesystem::path LibraryFolder();

// A mapping for every COM port fits many times over; anything larger is not a mapping file.
inline constexpr size_t kPortMapLimit = 64 * 1024;

// The whole text of a regular file of at most kPortMapLimit bytes; nothing for anything else.
std::optional<std::string> ReadPortMapText(const std::filesystem::path& file);

// What COM n names on this system when the mapping file does not name it (n >= 1).
std::string DefaultComDevice(int comPort);

// The first USB serial port (by name) on the system, if any.
std::optional<std::string> FirstUsbSerialDevice();

// The mapping file beside the libraries, or the operator's own where their folder is not
// writable (an installed program); empty when the libraries' folder is unknown.
std::filesystem::path PortMapFile();

// The mapping file's entry for key, read afresh on every call so that a changed file takes effect
// at the next _Init.
std::optional<std::string> MappedDevice(std::string_view key);

// COM n: the mapping file's entry "COMn", else DefaultComDevice; nothing for n < 1.
std::optional<std::string> ComDevice(int comPort);

// The UX-1410: the mapping file's entry, else the first USB serial port (by name) on the system.
std::optional<std::string> UsbConverterDevice();

} // namespace kdrv
