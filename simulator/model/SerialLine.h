// The module's serial line as a pseudo-terminal carries it: frames reach the module only when the
// character format the driver set matches the module's settings in force, as on a real wire, where
// a wrong speed or parity garbles every frame. Free of termios so that tests can state any line.
#pragma once

#include "ModuleModel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qxsim {

// What the driver set on its side of the line, as the terminal reports it.
struct LineFlags {
    int baud = 0; // 0 when the terminal reports no speed the module knows
    bool parityEnabled = false;
    bool parityOdd = false;
    bool twoStopBits = false;
};

enum class LineParity { Even, Odd, None, Unknown };

// The parity of the line. A terminal that drops the parity enable bit (a Linux pseudo-terminal keeps
// the odd bit but not the enable bit) leaves even and none apart from odd unknown.
LineParity ParityOf(const LineFlags& line, bool terminalKeepsParity);

// True when the module hears the line's frames undamaged: the speed in force, and under Modbus RTU
// the parity in force (Quilink-2 characters carry none). An unknown parity is read from the
// character length that the protocol asks for: a Modbus character has 11 bits, so one stop bit
// means a parity bit the terminal did not keep (even), two stop bits mean none.
bool LineCarries(const CommSettings& inForce, const LineFlags& line, bool terminalKeepsParity);

// The wire facts (CharacterBits, WireTime) are the module's own: qxproto/QxModule.h.
using qxproto::CharacterBits;
using qxproto::WireTime;

} // namespace qxsim
