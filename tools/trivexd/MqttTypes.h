// What the MQTT side needs of the gateway: the modules' values as the pollers last saw them, and a
// way to hand a write to a module's line and hear how it ended. Kept apart from the gateway's own
// types so that the bridge can be tested with a stand-in source.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trivexd::mqtt {

inline constexpr int kBits = 32;
inline constexpr int kCounters = 32;

struct ModuleInfo {
    std::string name;    // topic level; the configuration's module name
    bool writes = false; // commands accepted
};

struct ModuleState {
    bool online = false;
    bool countersRead = false;  // the counters too: their cycle takes longer than the other reads
    bool valuesRead = false;    // the values below come from the module, not from the start state
    std::string identification; // "QX-7146C v.1.03"; empty until the module first answered
    bool hasCounters = true;
    uint32_t inputs = 0;
    std::array<uint32_t, kCounters> counters{};
    uint32_t runMask = 0;
    uint32_t status = 0;
    uint32_t negation = 0;
    bool operator==(const ModuleState&) const = default;
};

enum class CommandKind {
    RunBits,     // counters in mask start (bit set in value) or stop
    Clear,       // counters in mask cleared
    Preset,      // counter := value
    Negation,    // input negation mask := value
    StatusClear, // status register cleared
};

struct Command {
    CommandKind kind = CommandKind::StatusClear;
    uint32_t mask = 0;
    uint32_t value = 0;
    int counter = 0;
    bool operator==(const Command&) const = default;
};

enum class Outcome { Done, DriverError, ReadBackMismatch, Stopped, Busy, Expired };

struct CommandResult {
    Outcome outcome = Outcome::Stopped;
    uint8_t status = 0;
    std::string text;
};

// Hands a command to the module's line; done is called exactly once, on any thread.
using SubmitCommand = std::function<void(std::size_t module, const Command& command,
                                         std::function<void(const CommandResult&)> done)>;

} // namespace trivexd::mqtt
