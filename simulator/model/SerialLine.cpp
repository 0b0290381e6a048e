/*
 * Decides whether bytes sent with the client's terminal settings would reach the module intact:
 * LineCarries compares the speed first, then the parity that ParityOf derives from the flags.
 */
#include "SerialLine.h"

namespace qxsim {

using namespace qxproto;

LineParity ParityOf(const LineFlags& line, bool terminalKeepsParity) {
    if (line.parityEnabled)
        return line.parityOdd ? LineParity::Odd : LineParity::Even;
    if (terminalKeepsParity)
        return LineParity::None;
    // A set odd bit still proves odd parity; a clear one fits both even and none.
    return line.parityOdd ? LineParity::Odd : LineParity::Unknown;
}

bool LineCarries(const CommSettings& inForce, const LineFlags& line, bool terminalKeepsParity) {
    // A speed code beyond the table falls back to the default's speed instead of reading past the
    // end.
    const int baud =
        SpeedCodeBaud[inForce.speedCode < SpeedCodeBaud.size() ? inForce.speedCode : DefaultSpeedCode];
    if (line.baud != baud)
        return false;
    LineParity parity = ParityOf(line, terminalKeepsParity);
    if (inForce.protocol != ProtocolModbus)
        return parity == LineParity::None || parity == LineParity::Unknown;
    if (parity == LineParity::Unknown)
        parity = line.twoStopBits ? LineParity::None : LineParity::Even;
    switch (inForce.parity) {
    case ParityEven:
        return parity == LineParity::Even;
    case ParityOdd:
        return parity == LineParity::Odd;
    default:
        return parity == LineParity::None;
    }
}

} // namespace qxsim
