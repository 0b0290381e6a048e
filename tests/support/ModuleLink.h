// One module reached end to end: qxsim as a child process, a real driver library bound through the
// program's own Kdrv410 unit, and module commands through ModuleCommand.
#pragma once

#include "SimProcess.h"
#include "TempDir.h"

#include "data/Dekl.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// How the program reaches the module.
struct LinkKind {
    const char* name;
    uint8_t kind;         // interface kind 0..6
    const char* protocol; // qxsim --protocol
    bool serial;          // over the simulator's pseudo-terminal (else UDP)
};

inline constexpr LinkKind kUdp{"Udp", 4, "quilink", false};
inline constexpr LinkKind kQuilinkPty{"QuilinkPty", 0, "quilink", true};
inline constexpr LinkKind kModbusPty{"ModbusPty", 5, "modbus", true};
inline constexpr LinkKind kUsbConverterPty{"UsbConverterPty", 3, "quilink", true};

// The UDP time-out the program hands the LAN library at the least, and the serial reply time-out it
// sets at 9600 Bd.
inline constexpr int kUdpTimeoutMs = 1000;
inline constexpr int kSerialTimeoutMs = 500;

struct Reply {
    uint8_t status = 0;
    std::array<uint8_t, 5> d{};
    uint32_t Value() const { return PackBytes(d[1], d[2], d[3], d[4]); }
};

using TempDir = testutil::TempDir;

// The library file of a kind, as built.
std::filesystem::path BuiltLibrary(uint8_t kind);
// Copies the kind's library into folder, so that a mapping file written there applies to it.
void CopyLibrary(uint8_t kind, const std::filesystem::path& folder);
void WriteFile(const std::filesystem::path& file, const std::string& text);

// DriverErrorText of the bound library, as UTF-8.
std::string ErrorText(uint8_t kind, int32_t code);

// Opens a connection as the connection initialisation does: DriverInit, DriverSetConfig.
class Connection {
  public:
    // UDP to 127.0.0.1:port.
    static std::unique_ptr<Connection> OpenUdp(int port, int timeoutMs = kUdpTimeoutMs);
    // COM1 or the UX-1410 entry mapped to device in a private copy of the library.
    static std::unique_ptr<Connection> OpenSerial(uint8_t kind, const std::string& device);
    ~Connection();

    // Code of DriverInit, else of DriverSetConfig; 0 when the connection is open.
    int32_t OpenCode() const { return openCode_; }
    uint8_t Kind() const { return kind_; }
    uint32_t Handle() const { return handle_; }

    Reply Command(uint8_t address, uint8_t command, uint8_t parameter, std::array<uint8_t, 5> d = {});
    // The three identification commands, joined as the connection initialisation joins them.
    // Returns the first non-zero status, or 0 with the name in name.
    uint8_t ReadModuleName(uint8_t address, std::string& name);

  private:
    explicit Connection(uint8_t kind) : kind_(kind) {}
    uint8_t kind_;
    uint32_t handle_ = 0;
    int32_t openCode_ = -1;
    bool open_ = false;
    std::unique_ptr<TempDir> folder_;
};

// Simulator and connection together, for the common case.
struct ModuleLink {
    ModuleLink(const LinkKind& link, std::vector<std::string> simArgs);
    LinkKind link;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Connection> conn;
};

} // namespace e2e
