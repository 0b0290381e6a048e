// The closed set of result codes that every library entry point returns, and their Czech texts.
#pragma once

#include <cstdint>

namespace kdrv {

enum Code : int32_t {
    Ok = 0,

    NotInitialised = 1,
    InvalidArgument = 2,
    TooManyConnections = 3,
    // The binding answers 10 itself for a kind it cannot serve; a library never returns it.
    NotAvailable = 10,

    ComNumberInvalid = 20,
    PortNotFound = 21,
    PortOpenFailed = 22,
    SpeedUnsupported = 23,
    ParityInvalid = 24,
    PortSetupFailed = 25,
    PortWriteFailed = 26,
    PortReadFailed = 27,
    UsbConverterNotFound = 28,
    PortBusy = 29,

    IpAddressInvalid = 30,
    UdpPortInvalid = 31,
    UdpTimeoutInvalid = 32,
    IpVersionUnsupported = 33,
    SocketFailed = 34,
    UdpSendFailed = 35,
    UdpReceiveFailed = 36,

    CardDx410NotFound = 40,
    CardDx1410NotFound = 41,
    CardDx1440QNotFound = 42,

    ReplyTimeout = 50,
    ReplyChecksum = 51,
    ReplyMalformed = 52,
    ReplyWrongAddress = 53,
    RequestInvalid = 55,
    ReplyTooLong = 56,
    TimeoutInvalid = 57,

    ModbusException = 60,
    ModbusIllegalFunction = 61,
    ModbusIllegalAddress = 62,
    ModbusIllegalValue = 63,
    ModbusDeviceFailure = 64,

    // A reply with a non-zero module status: 70 + status for the statuses the module defines.
    ModuleStatusOther = 70,
    ModuleUnknownCommand = 71,
    ModuleUnknownItem = 72,
    ModuleValueOutOfRange = 73,
    ModuleRestartRefused = 74,
    ModuleReadOnly = 75,
    ModuleWriteOnly = 76,
};

// UTF-8; the text for a code outside the set says that the code is unknown.
const char* CodeText(int32_t code);

// Writes the text one Windows-1250 byte per cell from cell 0, then a 0 cell; never more than
// KDRV_TEXT_CELLS cells.
void WriteCodeText(int32_t code, int32_t* cells);

} // namespace kdrv
