// The command line of trivexctl: connection options, the subcommand and its options. Parsing only:
// nothing here talks to a driver, so that a bad option or value never reaches the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

// Exit status of trivexctl (README "Command line").
enum ExitCode : int {
    ExitOk = 0,
    ExitUsage = 2,        // bad option or value, unreadable --ini, unwritable --csv; nothing was sent
    ExitNoConnection = 3, // the driver did not open, the module did not answer, a scan found nothing,
                          // every read of a watch failed
    ExitModule = 4,       // a module command failed, or a read-back differed from what was written
    ExitInterrupted = 130 // Ctrl+C ended a command before its end (a watch ends normally)
};

// Values that override the settings file.
struct ConnectionOptions {
    std::optional<std::string> ini;
    std::optional<uint8_t> kind;
    std::optional<uint16_t> comPort;
    std::optional<uint16_t> isaBase;
    std::optional<std::string> ip;
    std::optional<int32_t> udpPort;
    std::optional<int32_t> timeoutMs;
    std::optional<int32_t> euartIndex;
    std::optional<uint8_t> address;
    std::optional<int32_t> speedIndex;
    std::optional<int32_t> parityIndex;
};

enum class Verb {
    Help,
    Version,
    Identify,
    Scan,
    ConfigGet,
    ConfigSet,
    NegationGet,
    NegationSet,
    Restart,
    CounterStart,
    CounterStop,
    CounterClear,
    CounterPreset,
    WatchInputs,
    WatchCounters,
    WatchStatus,
};

enum class WatchWhat { Inputs, Counters, Status };

struct Command {
    Verb verb = Verb::Help;
    std::string helpTopic; // for Verb::Help: "" or a subcommand
    ConnectionOptions conn;
    bool json = false;

    // config set: the new module settings (speed as a speed index, parity 0 even 1 odd 2 none,
    // protocol 0 Quilink-2 1 Modbus RTU)
    std::optional<uint8_t> newAddress;
    std::optional<uint8_t> newSpeedIndex;
    std::optional<uint8_t> newParity;
    std::optional<uint8_t> newProtocol;

    uint32_t mask = 0;      // negation set
    int counter = 0;        // counter …
    std::string presetText; // counter preset, checked before anything is sent

    // scan; empty lists: the connection's own speed, protocol, parity
    std::vector<int32_t> speedIndexes;
    std::vector<uint8_t> protocols;
    std::vector<int32_t> parityIndexes;
    std::optional<int32_t> probeTimeoutMs;

    // watch
    int32_t periodMs = 0; // 0: the monitor window's period
    std::optional<int64_t> count;
    std::string csvPath; // "" none, "-" standard output
};

struct ParseResult {
    bool ok = false;
    Command command;
    std::string error; // Czech, for standard error
};

ParseResult ParseArgs(const std::vector<std::string>& args);

// Usage of the whole program ("") or of one subcommand ("scan", "config", …).
std::string HelpText(const std::string& topic);

// Speeds most common first: what scan --speeds all tries, in this order.
const std::vector<int32_t>& CommonSpeedIndexes();

} // namespace ctl
