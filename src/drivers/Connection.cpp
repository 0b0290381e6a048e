/*
 * Checks a connection choice, turns it into the driver's parameter block, and starts the driver
 * with Init followed by SetConfig. OpenConnection runs the whole path: OpenDriver closes the old
 * connection, stores the choice in the record and starts the driver, then the module is identified
 * and the line settings are stored. OpenLine takes the same check and start without a record. The
 * binding holds one library at a time, so a driver must be closed through the binding that opened
 * it, and before another is opened there.
 */
#include "drivers/Connection.h"

#include "drivers/Kdrv410.h"
#include "qxproto/QxModule.h"

namespace {

// The module's speed codes are the speed indices; one table serves both.
constexpr const auto& kBauds = qxproto::SpeedCodeBaud;
// SpeedIndexToBaud checks an index against kSpeedIndexCount and then reads kBauds with it, so the
// two sizes must agree.
static_assert(kBauds.size() == kSpeedIndexCount);

constexpr const char* kFailurePrefix = "Chyba inicializace připojení - ";

DriverBinding& Bound(DriverBinding* binding) {
    return binding ? *binding : DefaultBinding();
}

// The first value of a choice that the driver must not be given, in the order they are checked.
enum class Fault { None, Kind, IpAddress, UdpPort, UdpTimeout };

// The kind comes first because ParameterOf gives None for an unknown one, which would otherwise
// pass as a kind without LAN values. Once this returns Fault::None for a LAN choice, both
// optionals hold a value from 0 to 65535, and the code below dereferences them on that ground.
Fault FaultOf(const ConnectionChoice& c) {
    if (FindKind(c.kind) == nullptr)
        return Fault::Kind;
    if (ParameterOf(c.kind) != KindParameter::Lan)
        return Fault::None;
    if (c.ipAddress.empty())
        return Fault::IpAddress;
    if (!c.udpPort || *c.udpPort < 0 || *c.udpPort > 65535)
        return Fault::UdpPort;
    if (!c.udpTimeout || *c.udpTimeout < 0 || *c.udpTimeout > 65535)
        return Fault::UdpTimeout;
    return Fault::None;
}

const char* FaultText(Fault f) {
    switch (f) {
    case Fault::Kind:
        return "Neznámý typ rozhraní";
    case Fault::IpAddress:
        return "Neplatná IP adresa";
    case Fault::UdpPort:
        return "Neplatný UDP port";
    case Fault::UdpTimeout:
        return "Neplatný UDP timeout";
    case Fault::None:
        break;
    }
    return "";
}

// Raises a short time-out to 1000 ms: 250 becomes 1000, 2000 stays. Call it only after FaultOf has
// accepted the choice, as an empty time-out is dereferenced here.
uint32_t UdpTimeoutOf(const ConnectionChoice& c) {
    return static_cast<uint32_t>(*c.udpTimeout < 1000 ? 1000 : *c.udpTimeout);
}

// The driver's block of a valid choice; the LAN block points into lanIp.
TDriverParams DriverParamsOf(const ConnectionChoice& c, const std::string& lanIp) {
    TDriverParams params{};
    switch (ParameterOf(c.kind)) {
    case KindParameter::ComPort:
        params.cells[0] = c.comPort;
        break;
    case KindParameter::IsaBase:
        params.cells[0] = c.isaBase;
        break;
    case KindParameter::None:
        break;
    case KindParameter::Lan:
        params = LanDriverParams(lanIp, static_cast<uint32_t>(*c.udpPort), UdpTimeoutOf(c), 4);
        // A caller's own reply time-out replaces the UDP one as it is, without the 1000 ms
        // minimum, so a probe can be shorter.
        if (c.replyTimeoutMs > 0)
            params.cells[2] = c.replyTimeoutMs;
        break;
    case KindParameter::EuartIndex:
        params.cells[3] = c.euartIndex;
        break;
    }
    return params;
}

// Stores the kind's parameters in the record and its driver block. False with the text of the first
// value that the driver must not be given; the values checked before it are stored.
bool StoreKindParameters(TData& d, const ConnectionChoice& c, std::string& statusText) {
    const Fault fault = FaultOf(c);
    if (fault != Fault::None)
        statusText = FaultText(fault);
    switch (fault == Fault::Kind ? KindParameter::None : ParameterOf(c.kind)) {
    case KindParameter::ComPort:
        d.ComPort = static_cast<uint8_t>(c.comPort);
        break;
    case KindParameter::IsaBase:
        d.IsaBaseAddress = c.isaBase;
        break;
    case KindParameter::None:
        break;
    case KindParameter::Lan:
        // The LAN values are stored in the order FaultOf checks them. With a good address and port
        // 70000, the record gets the new address but keeps its old port and time-out.
        if (fault == Fault::IpAddress)
            return false;
        d.IpAddress = c.ipAddress;
        if (fault == Fault::UdpPort)
            return false;
        d.UdpPort = static_cast<uint32_t>(*c.udpPort);
        if (fault == Fault::UdpTimeout)
            return false;
        d.UdpTimeout = UdpTimeoutOf(c);
        d.IpVersion = 4;
        break;
    case KindParameter::EuartIndex:
        d.EuartIndex = c.euartIndex;
        break;
    }
    if (fault != Fault::None)
        return false;
    // The block is built from the record's own copy of the address, not the choice's, because it
    // may point into that string and stays in the record after the choice is gone.
    d.DriverParams = DriverParamsOf(c, d.IpAddress);
    return true;
}

// Init and SetConfig of the driver with its block; the driver is closed again (closed set) when its
// configuration is refused. The driver's text of every result is fetched, 0 included.
ConnectionOutcome StartDriver(DriverBinding& b, const ConnectionChoice& c, const TDriverParams& params,
                              uint32_t& handle, std::string& statusText, bool* closed = nullptr,
                              int32_t* driverCode = nullptr) {
    int32_t code = b.Init(c.kind, handle, params);
    std::string text = b.ErrorText(code);
    if (driverCode)
        *driverCode = code;
    if (code != 0) {
        statusText = kFailurePrefix + text;
        return ConnectionOutcome::DriverFailed;
    }
    // Without an override the speed decides: index 4 (9600 Bd) gives 500 ms, index 1 (1200 Bd)
    // gives 1000 ms.
    const int32_t timeout = c.replyTimeoutMs > 0 ? c.replyTimeoutMs : SpeedIndexToTimeout(c.speedIndex);
    // The parity code reaches only a Modbus library; the binding drops it for the other kinds,
    // whose SetConfig has no such argument.
    code = b.SetConfig(handle, static_cast<int32_t>(SpeedIndexToBaud(c.speedIndex)), timeout, 2,
                       ParityIndexToCode(c.parityIndex));
    // The text must be fetched before Done, which releases the library and clears the entry points
    // that ErrorText needs.
    text = b.ErrorText(code);
    if (driverCode)
        *driverCode = code;
    if (code != 0) {
        statusText = kFailurePrefix + text;
        b.Done(handle);
        if (closed)
            *closed = true;
        return ConnectionOutcome::DriverFailed;
    }
    return ConnectionOutcome::Opened;
}

} // namespace

uint32_t SpeedIndexToBaud(int32_t speedIndex) {
    return speedIndex >= 0 && speedIndex < kSpeedIndexCount
               ? static_cast<uint32_t>(kBauds[static_cast<size_t>(speedIndex)])
               : 9600;
}

// A speed outside the table falls back to index 4, the same 9600 Bd that SpeedIndexToBaud gives
// for an index out of range.
int32_t BaudToSpeedIndex(uint32_t baud) {
    for (size_t i = 0; i < kBauds.size(); ++i) {
        if (static_cast<uint32_t>(kBauds[i]) == baud) {
            return static_cast<int32_t>(i);
        }
    }
    return 4;
}

int32_t SpeedIndexToTimeout(int32_t speedIndex) {
    return speedIndex == 0 || speedIndex == 1 ? 1000 : 500;
}

// Index 0 and any unknown index, such as -1 for no selection, give code 1, even parity.
int32_t ParityIndexToCode(int32_t parityIndex) {
    switch (parityIndex) {
    case 1:
        return 2;
    case 2:
        return 0;
    default:
        return 1;
    }
}

// replyTimeoutMs stays 0, so a connection made from the record uses the normal time-outs.
ConnectionChoice ChoiceFromData(const TData& d) {
    ConnectionChoice c;
    c.kind = d.InterfaceKind;
    c.address = d.ModuleAddress;
    c.speedIndex = BaudToSpeedIndex(d.BaudRate);
    c.parityIndex = d.Parity;
    c.euartIndex = d.EuartIndex;
    c.comPort = d.ComPort;
    c.isaBase = d.IsaBaseAddress;
    c.ipAddress = d.IpAddress;
    // A stored value beyond the signed range is as unusable as one beyond 65535.
    c.udpPort =
        d.UdpPort <= 0x7FFFFFFFu ? std::optional<int32_t>(static_cast<int32_t>(d.UdpPort)) : std::nullopt;
    c.udpTimeout = d.UdpTimeout <= 0x7FFFFFFFu ? std::optional<int32_t>(static_cast<int32_t>(d.UdpTimeout))
                                               : std::nullopt;
    return c;
}

void CloseConnection(TData& d, DriverBinding* binding) {
    // Both conditions must hold, so a second call does nothing. The result of Done is not looked
    // at: the record counts as closed either way.
    if (d.Connected && d.DriverHandle != 0) {
        uint32_t handle = d.DriverHandle;
        Bound(binding).Done(handle);
        d.DriverHandle = handle;
        d.Connected = false;
    }
}

ConnectionOutcome OpenLine(const ConnectionChoice& c, DriverBinding& binding, uint32_t& handle,
                           std::string& statusText, int32_t* driverCode) {
    if (driverCode)
        *driverCode = 0;
    if (const Fault fault = FaultOf(c); fault != Fault::None) {
        statusText = FaultText(fault);
        return ConnectionOutcome::BadChoice;
    }
    // No record has to follow the handle here, so the closed flag is not asked for.
    return StartDriver(binding, c, DriverParamsOf(c, c.ipAddress), handle, statusText, nullptr, driverCode);
}

ConnectionOutcome OpenDriver(TData& d, const ConnectionChoice& c, uint32_t& handle, std::string& statusText,
                             SequenceHost* host, DriverBinding* binding) {
    DriverBinding& b = Bound(binding);
    // This must come before Init, which releases a library that is still bound without calling its
    // Done.
    CloseConnection(d, &b);
    // Init passes the handle's value on to the library, so it starts from the one the record last
    // held.
    handle = d.DriverHandle;
    if (host) {
        host->ShowStatus("Probíhá inicializace připojení");
    }

    d.InterfaceKind = c.kind;
    // Cleared first, so that a refused choice leaves an empty block and not the one of the
    // previous kind.
    d.DriverParams = TDriverParams{};
    if (!StoreKindParameters(d, c, statusText)) {
        return ConnectionOutcome::BadChoice;
    }
    bool closed = false;
    const ConnectionOutcome outcome = StartDriver(b, c, d.DriverParams, handle, statusText, &closed);
    // After a refused SetConfig the record takes the handle as Done left it. After a failed Init,
    // DriverHandle keeps its earlier value.
    if (closed)
        d.DriverHandle = handle;
    // Connected is set while DriverHandle is still the old value. The caller has to store the new
    // handle before CloseConnection can close this driver.
    d.Connected = outcome == ConnectionOutcome::Opened;
    return outcome;
}

ConnectionOutcome OpenConnection(TData& d, const ConnectionChoice& c, std::string& statusText,
                                 SequenceHost* host, DriverBinding* binding) {
    DriverBinding& b = Bound(binding);
    uint32_t handle = 0;
    const ConnectionOutcome opened = OpenDriver(d, c, handle, statusText, host, &b);
    if (opened != ConnectionOutcome::Opened) {
        return opened;
    }

    // Every status has its text fetched, 0 included, as the drivers expect of this sequence.
    const ModuleLink target(&b, handle, c.address);
    std::string text;
    std::string name;
    // Each status reported overwrites text, so a failure shows the last one. The text is fetched
    // inside the callback, while the library is still bound; after Done it could not be.
    if (target.Identify(name, [&](const ExchangeResult& r) { text = target.Text(r.status); }) != 0) {
        statusText = text;
        b.Done(handle);
        d.DriverHandle = handle;
        d.Connected = false;
        return ConnectionOutcome::ModuleFailed;
    }

    // Module name, address, speed and parity are stored only now, so a failed identification
    // leaves their earlier values. The kind and its parameters were already replaced by
    // OpenDriver.
    d.ModuleName = name;
    statusText = "Připojení úspěšně inicializováno. Připojen modul   " + d.ModuleName;
    d.ModuleAddress = c.address;
    d.BaudRate = SpeedIndexToBaud(c.speedIndex);
    d.Parity = static_cast<uint8_t>(c.parityIndex);
    d.ConnectionStatus = "V pořádku";
    d.DriverHandle = handle;
    return ConnectionOutcome::Opened;
}
