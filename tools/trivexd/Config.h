// The gateway's configuration file: lines (one driver connection each), the modules on them and the
// Modbus TCP server. Read with the program's own INI reader; every error names its line and key.
#pragma once

#include "HttpAuth.h"
#include "MqttConfig.h"
#include "MqttEntities.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trivexd {

// A line number in the file (0: absent), for messages only. Any two compare equal, so that the
// configurations compare by what they do: a section that only moved in the file does the same.
// Every position in the file is one of these, so that no comparison can forget one.
struct FileLine {
    int number = 0;
    bool operator==(const FileLine&) const { return true; }
};

struct LineConfig {
    std::string name;
    FileLine iniLine;     // of the section header
    uint8_t kind = 0;     // interface kind 0..6
    uint16_t com = 1;     // kinds 0 and 5
    uint16_t isa = 0x300; // kind 1
    std::string ip;       // kind 4
    int32_t udpPort = 5000;
    int32_t euart = 0;              // kind 6: the controller's index 0..3; the file says 1..4
    FileLine comLine;               // of the com key
    int32_t speedIndex = 4;         // 9600 Bd
    int32_t parityIndex = 0;        // 0 even, 1 odd, 2 none
    int32_t timeoutMs = 0;          // 0: the program's default for the speed
    unsigned writeTimeoutMs = 2000; // a write not sent by then is answered expired
    bool operator==(const LineConfig&) const = default;
};

struct ModuleConfig {
    std::string name;
    FileLine iniLine;
    std::string line;
    std::size_t lineIndex = 0;
    uint8_t address = 1;
    uint8_t unitId = 1;
    unsigned inputsPeriodMs = 100;
    unsigned countersPeriodMs = 1000;
    unsigned statusPeriodMs = 500;
    bool writes = false;
    unsigned offlineRetryMs = 5000;
    unsigned writeTimeoutMs = 0;   // 0: the line's
    unsigned writeQueue = 16;      // requests that may wait; one more is answered busy
    mqtt::ModuleEntities entities; // dinN-*, cntN-*: what Home Assistant shows
    bool operator==(const ModuleConfig&) const = default;
};

struct ServerConfig {
    std::string listen = "127.0.0.1";
    uint16_t port = 502;
    unsigned maxClients = 128;
    unsigned idleTimeoutMs = 60000;
    // Fixed, not keys of the file (docs/gateway.md); the tests shorten them.
    unsigned frameTimeoutMs = 1000; // a request once begun must be whole within this
    unsigned sendTimeoutMs = 5000;  // a reply the client does not take within this drops it
    unsigned evictIdleMs = 10000;   // at max-clients, a connection idle this long gives way
    unsigned relistenMs = 1000;     // a server that lost its address tries again; doubles up to 60 s
    bool operator==(const ServerConfig&) const = default;
};

// The HTTP side: metrics, the JSON API and the console. Beyond loopback only with a login and HTTPS.
struct HttpConfig {
    bool enabled = false; // an [http] section is present
    std::string listen = "127.0.0.1";
    uint16_t port = 8080;
    std::string usersFile;       // empty: no login (loopback only)
    std::vector<HttpUser> users; // read from usersFile
    std::string metricsKeyFile;  // the scrapers' key for /metrics behind the login
    std::string metricsKey;      // read from metricsKeyFile; never logged
    std::string certFile;        // HTTPS when set, with keyFile (they may name one file)
    std::string keyFile;
    // Fixed, not a key of the file (docs/gateway.md): a request must be whole, and its reply taken,
    // within this, so that a slow client holds a worker no longer.
    unsigned requestTimeoutMs = 5000;
    // The console's files; empty: the folder "web" beside the executable, where the package puts it.
    std::string webRoot;
    // Event streams open at once. Each holds a worker for as long as it is open, so the server has
    // this many workers more than it needs for ordinary requests.
    unsigned eventStreams = 8;
    bool operator==(const HttpConfig&) const = default;
};

struct GatewayConfig {
    ServerConfig server;
    HttpConfig http;
    mqtt::MqttConfig mqtt; // enabled only with an [mqtt] section
    std::vector<LineConfig> lines;
    std::vector<ModuleConfig> modules;
};

struct ConfigError {
    int line = 0;    // 0: the file as a whole
    std::string key; // empty: the line as a whole (a section header)
    std::string text;
};

// Whether the console's HTTP library was built with IPv6, so that [http] listen may name an IPv6
// address.
bool HttpServesIpv6();

// "soubor:12: klíč „speed“: text" for one error.
std::string FormatError(const std::filesystem::path& file, const ConfigError& e);

// Reads and checks the whole file. Empty errors means config holds a gateway that can start.
std::vector<ConfigError> LoadConfig(const std::filesystem::path& file, GatewayConfig& config);

// The device that COM n names on this machine (nothing when none).
using ComDeviceOf = std::function<std::optional<std::string>(int comPort)>;

// Lines whose serial device does not exist now: no error, as an adapter may be plugged in later
// and the gateway keeps trying, but worth a warning before the gateway starts.
std::vector<ConfigError> DeviceWarnings(const GatewayConfig& config, const ComDeviceOf& comDevice);

} // namespace trivexd
