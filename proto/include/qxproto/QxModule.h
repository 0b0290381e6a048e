// What a QX-714xC module stores and answers: command codes, items, registers, status bits,
// module status codes and the restart pattern. docs/protocol.md explains each value.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qxproto {

// Command codes carried in the request's command byte.
enum Command : uint8_t {
    CmdReadItem = 0,
    CmdWriteItem = 1,
    CmdReadStatus = 100,
    CmdClearStatus = 101,
    CmdReadRegister = 102,
    CmdWriteRegister = 103,
    CmdReadIdentification = 200,
};

// I/O items (the parameter of ReadItem / WriteItem).
inline constexpr uint8_t ItemInputs = 64;
inline constexpr uint8_t ItemCounterFirst = 80; // CNTn is item 80 + n
inline constexpr uint8_t ItemCounterLast = 111;
inline constexpr uint8_t ItemCounterRun = 112;
inline constexpr uint8_t ItemCounterClear = 113;
inline constexpr uint8_t ItemRestart = 255;
inline constexpr int CounterCount = 32;

// Configuration registers (number in D2 and, repeated, in D3).
inline constexpr uint8_t RegDinNegation0 = 33;
inline constexpr uint8_t RegDinNegation1 = 36;
inline constexpr uint8_t RegDinNegation2 = 39;
inline constexpr uint8_t RegDinNegation3 = 42;
inline constexpr uint8_t RegProtocol = 59;
inline constexpr uint8_t RegParity = 60;
inline constexpr uint8_t RegSpeed = 62;
inline constexpr uint8_t RegAddress = 63;

struct RegisterRange {
    uint8_t lowest;
    uint8_t highest;
};
// The range a register accepts, or nothing for a register the module does not have.
std::optional<RegisterRange> RegisterRangeOf(uint8_t reg);

// Values of the protocol, parity and speed registers.
inline constexpr uint8_t ProtocolQuilink = 0;
inline constexpr uint8_t ProtocolModbus = 1;
inline constexpr uint8_t ParityEven = 0;
inline constexpr uint8_t ParityOdd = 1;
inline constexpr uint8_t ParityNone = 2;
inline constexpr std::array<int, 9> SpeedCodeBaud = {600,   1200,  2400,  4800,  9600,
                                                     19200, 38400, 57600, 115200};

// Bits of the status register.
inline constexpr uint32_t StatusFN = 1u << 1;
inline constexpr uint32_t StatusPRF = 1u << 2;
inline constexpr uint32_t StatusPWR = 1u << 4;
inline constexpr uint32_t StatusRST = 1u << 5;
inline constexpr uint32_t StatusERR24 = 1u << 6;
// The name of status bit n (0..31) as the operator sees it; nullptr for a bit without a meaning.
constexpr const char* StatusBitName(int bit) {
    switch (bit) {
    case 1:
        return "FN";
    case 2:
        return "PRF";
    case 4:
        return "PWR";
    case 5:
        return "RST";
    case 6:
        return "ERR24";
    default:
        return nullptr;
    }
}

// How often the live views ask: the inputs and counters change fast, the status register seldom.
inline constexpr int InputsPeriodMs = 100;
inline constexpr int CountersPeriodMs = 100;
inline constexpr int StatusPeriodMs = 500;

// A character on the wire: start, 8 data bits and stop under QUILINK-2; Modbus RTU adds a parity
// bit, or without parity a second stop bit, so its characters take 11 bits either way.
constexpr int CharacterBits(uint8_t protocol) {
    return protocol == ProtocolModbus ? 11 : 10;
}
// The time that bytes characters take on the wire at baud, rounded up; none without a speed.
constexpr std::chrono::microseconds WireTime(std::size_t bytes, uint8_t protocol, int baud) {
    if (baud <= 0) {
        return std::chrono::microseconds{0};
    }
    const auto bits = static_cast<long long>(bytes) * CharacterBits(protocol);
    return std::chrono::microseconds{(bits * 1000000 + baud - 1) / baud};
}

// The module status byte of a reply. 0 = the command was carried out.
enum ModuleStatus : uint8_t {
    MsOk = 0,
    MsUnknownCommand = 1,
    MsUnknownItem = 2, // item, register or identification part the module lacks
    MsValueOutOfRange = 3,
    MsBadRestartPattern = 4,
    MsReadOnly = 5,
    MsWriteOnly = 6,
};
// A short English description of a module status, for logs and test messages.
std::string_view ModuleStatusName(uint8_t status);

// D1..D5 of the restart request (WriteItem, parameter 255): "RESET".
inline constexpr std::array<uint8_t, 5> RestartPattern = {0x52, 0x45, 0x53, 0x45, 0x54};

// Identification: parameter 0 and 1 give the 8-character model, parameter 2 the 4-character version.
inline constexpr uint8_t IdentModelHigh = 0;
inline constexpr uint8_t IdentModelLow = 1;
inline constexpr uint8_t IdentVersion = 2;

enum class Model { QX7140C, QX7145C, QX7146C };
std::string_view ModelName(Model m);           // "QX-7140C" ...
std::string_view ModelDefaultVersion(Model m); // "1.01" ...
std::optional<Model> ModelFromName(std::string_view name);
inline bool ModelHasCounters(Model m) {
    return m != Model::QX7140C;
}
// From the identification text ("QX-7146C v.1.03"), whose first eight characters name the model; a
// text that names no model is not known to lack counters.
bool IdentificationHasCounters(std::string_view identification);
// The identification text is the model and the firmware version with this between them.
inline constexpr std::string_view IdentVersionSeparator = " v.";
struct IdentificationText {
    std::string_view model;
    std::string_view version; // empty when the text has no separator
};
IdentificationText SplitIdentificationText(std::string_view identification);

// Factory settings of a module.
inline constexpr uint8_t DefaultAddress = 1;
inline constexpr uint8_t DefaultSpeedCode = 4; // 9600 Bd
inline constexpr uint8_t DefaultParity = ParityEven;
inline constexpr uint8_t DefaultProtocol = ProtocolQuilink;
inline constexpr uint8_t DefaultDinNegation = 0;

} // namespace qxproto
