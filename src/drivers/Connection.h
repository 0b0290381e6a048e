// The connection initialisation: close what is open, store the operator's choice in the record, open
// and configure the driver of the chosen kind and identify the module. The connection dialog and
// trivexctl both run it; neither keeps a copy.
#pragma once

#include "data/Dekl.h"
#include "drivers/Sequence.h"

#include <cstdint>
#include <optional>
#include <string>

// Speed index 0..8 = 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 Bd.
inline constexpr int32_t kSpeedIndexCount = 9;
uint32_t SpeedIndexToBaud(int32_t speedIndex);
int32_t BaudToSpeedIndex(uint32_t baud);
// Driver time-out in ms for the speed: slow lines get longer.
int32_t SpeedIndexToTimeout(int32_t speedIndex);
// Dialog parity index (0 even, 1 odd, 2 none) to the driver's code (0 none, 1 even, 2 odd).
int32_t ParityIndexToCode(int32_t parityIndex);

// What the operator chose, already converted from what was typed.
struct ConnectionChoice {
    // A stored InterfaceKind number; one that names no kind: "Neznámý typ rozhraní".
    uint8_t kind = KindNumber(InterfaceKind::Com);
    uint8_t address = 1;
    int32_t speedIndex = 4; // -1 when nothing is selected
    int32_t parityIndex = 0;
    int32_t euartIndex = 0;
    uint16_t comPort = 1;     // KindParameter::ComPort
    uint16_t isaBase = 0x300; // KindParameter::IsaBase
    // KindParameter::Lan. A port or time-out that was not a number is empty.
    std::string ipAddress;
    std::optional<int32_t> udpPort;
    std::optional<int32_t> udpTimeout;
    // The driver's reply time-out, for the LAN converter the one in its block; 0 takes SpeedIndexToTimeout
    // and the UDP time-out. A scan probes with a shorter one.
    int32_t replyTimeoutMs = 0;
};

// The choice that the record's stored connection parameters make.
ConnectionChoice ChoiceFromData(const TData& data);

enum class ConnectionOutcome {
    Opened,
    BadChoice,    // a parameter the driver is never given (unknown kind, bad UDP values)
    DriverFailed, // DriverInit or DriverSetConfig refused
    ModuleFailed, // the identification failed; the driver is closed again
};

// The functions below open and close the record's connection through binding (null: the default
// binding); the record's handle then belongs to that binding.

// Closes an open connection with the kind it was opened with.
void CloseConnection(TData& data, DriverBinding* binding = nullptr);

// Closes what is open, stores the choice and opens and configures the driver. On Opened the record
// is Connected and handle holds the driver's handle; DriverHandle is stored by the caller once the
// module is known, as OpenConnection does. statusText holds the outcome's text otherwise.
ConnectionOutcome OpenDriver(TData& data, const ConnectionChoice& choice, uint32_t& handle,
                             std::string& statusText, SequenceHost* host = nullptr,
                             DriverBinding* binding = nullptr);

// Opens and configures the driver of the choice through binding, without the record: a line of the
// gateway, or any caller that keeps its own state. On Opened handle holds the driver's handle;
// statusText holds the outcome's text otherwise, and driverCode (when given) the driver's code for
// DriverFailed, 0 for the other outcomes.
ConnectionOutcome OpenLine(const ConnectionChoice& choice, DriverBinding& binding, uint32_t& handle,
                           std::string& statusText, int32_t* driverCode = nullptr);

// The whole initialisation (ModuleLink::Identify names the module). The host, when given, shows the progress
// text at once; statusText holds the closing text (the success text, or the failure, without the progress).
ConnectionOutcome OpenConnection(TData& data, const ConnectionChoice& choice, std::string& statusText,
                                 SequenceHost* host = nullptr, DriverBinding* binding = nullptr);
