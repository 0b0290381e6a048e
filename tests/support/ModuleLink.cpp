/*
 * Connects tests to a simulated module through the driver libraries, over UDP or a serial device.
 * ModuleLink starts the simulator, then opens the Connection that suits the link; commands and
 * name reads go through that connection's handle. Opening does not throw on a driver's error code
 * but keeps it in openCode_.
 */
#include "ModuleLink.h"

#include "drivers/Kdrv410.h"
#include "drivers/Module.h"
#include "platform/Loader.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace e2e {

namespace {

// Indexed by the library kind, which must be 0 to 6; the order is therefore fixed. Kind 4 is the
// one OpenUdp uses.
constexpr const char* kLibraryNames[] = {"KSER410.DLL", "KDX410.DLL",   "KDX1410.DLL", "KUX1410.DLL",
                                         "KNX1410.DLL", "KMSER410.DLL", "KDX1440Q.DLL"};

} // namespace

std::filesystem::path BuiltLibrary(uint8_t kind) {
    return std::filesystem::path(TRIVEX_BIN_DIR) / platform::PlatformLibraryFileName(kLibraryNames[kind]);
}

void CopyLibrary(uint8_t kind, const std::filesystem::path& folder) {
    std::filesystem::copy_file(BuiltLibrary(kind), folder / BuiltLibrary(kind).filename(),
                               std::filesystem::copy_options::overwrite_existing);
}

void WriteFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::string ErrorText(uint8_t kind, int32_t code) {
    TCellArray text{};
    DriverErrorText(kind, code, text);
    return BufferToText(text);
}

std::unique_ptr<Connection> Connection::OpenUdp(int port, int timeoutMs) {
    std::unique_ptr<Connection> c(new Connection(4));
    DriverSetLibraryFolder(TRIVEX_BIN_DIR);
    // The parameter block holds a bare pointer to this text, so it is static and outlives the
    // call.
    static const std::string ip = "127.0.0.1";
    TDriverParams params{};
    params.cells[1] = port;
    params.cells[2] = timeoutMs;
    params.cells[3] = 4;
    params.ipText = ip.c_str();
    c->openCode_ = DriverInit(c->kind_, c->handle_, params);
    if (c->openCode_ == 0) {
        // Set before the configuration, so that the destructor releases the handle even when
        // DriverSetConfig fails.
        c->open_ = true;
        // The LAN library takes its time-out from the block; the speed is the converter's business.
        c->openCode_ = DriverSetConfig(c->kind_, c->handle_, 9600, 500, 2, 0);
    }
    return c;
}

std::unique_ptr<Connection> Connection::OpenSerial(uint8_t kind, const std::string& device) {
    std::unique_ptr<Connection> c(new Connection(kind));
    // The library is copied to a folder of its own, where the port file can be written without
    // touching the build folder. The file maps a port name to the device: kind 3 gets "UX-1410 = "
    // and the path, others "COM1 = ".
    c->folder_ = std::make_unique<TempDir>();
    CopyLibrary(kind, c->folder_->Path());
    WriteFile(c->folder_->Path() / "kdrvports.conf",
              std::string(kind == 3 ? "UX-1410" : "COM1") + " = " + device + "\n");
    DriverSetLibraryFolder(c->folder_->Path());
    TDriverParams params{};
    params.cells[0] = 1;
    c->openCode_ = DriverInit(c->kind_, c->handle_, params);
    if (c->openCode_ == 0) {
        c->open_ = true;
        // 9600 Bd, even parity: what the connection dialog passes by default.
        c->openCode_ = DriverSetConfig(c->kind_, c->handle_, 9600, kSerialTimeoutMs, 2, 1);
    }
    return c;
}

Connection::~Connection() {
    if (open_) {
        // The body runs before members are destroyed, so the temporary folder still exists while
        // the driver shuts down.
        DriverDone(kind_, handle_);
    }
}

Reply Connection::Command(uint8_t address, uint8_t command, uint8_t parameter, std::array<uint8_t, 5> d) {
    Reply r;
    r.d = d;
    TCellArray reply{};
    ModuleCommand(kind_, handle_, address, command, parameter, r.d[0], r.d[1], r.d[2], r.d[3], r.d[4],
                  r.status, reply);
    return r;
}

uint8_t Connection::ReadModuleName(uint8_t address, std::string& name) {
    // The leading colons pick the driver's global class; without them the name would mean
    // e2e::ModuleLink.
    return ::ModuleLink(nullptr, handle_, address).Identify(name);
}

ModuleLink::ModuleLink(const LinkKind& l, std::vector<std::string> simArgs) : link(l) {
    simArgs.insert(simArgs.end(), {"--udp-port", "0", "--protocol", l.protocol});
    if (!l.serial) {
        simArgs.push_back("--no-pty");
    }
    // The simulator must start first, as the terminal's path or the UDP port, requested as 0, is
    // known only from the running process.
    sim = std::make_unique<SimProcess>(TRIVEX_QXSIM, simArgs);
    conn = l.serial ? Connection::OpenSerial(l.kind, sim->PtyPath()) : Connection::OpenUdp(sim->UdpPort());
}

} // namespace e2e
