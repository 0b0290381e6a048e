#include "drivers/Connection.h"

#include "drivers/Kdrv410.h"
#include "platform/Codepage.h"
#include "qxproto/QxModule.h"

#include <array>
#include <string_view>

namespace {

// The module's speed codes are the speed indices; one table serves both.
constexpr const auto& kBauds = qxproto::SpeedCodeBaud;
static_assert(kBauds.size() == kSpeedIndexCount);

constexpr const char* kFailurePrefix = "Chyba inicializace připojení - ";

DriverBinding& Bound(DriverBinding* binding) {
    return binding ? *binding : DefaultBinding();
}

// Stores the kind's parameters in the record and its driver block. False with the text of the first
// value that the driver must not be given.
bool StoreKindParameters(TData& d, const ConnectionChoice& c, std::string& statusText) {
    const InterfaceKindFacts* facts = FindKind(c.kind);
    if (facts == nullptr) {
        statusText = "Neznámý typ rozhraní";
        return false;
    }
    switch (facts->parameter) {
    case KindParameter::ComPort:
        d.ComPort = static_cast<uint8_t>(c.comPort);
        d.DriverParams.cells[0] = c.comPort;
        return true;
    case KindParameter::IsaBase:
        d.IsaBaseAddress = c.isaBase;
        d.DriverParams.cells[0] = c.isaBase;
        return true;
    case KindParameter::None:
        return true;
    case KindParameter::Lan: {
        if (c.ipAddress.empty()) {
            statusText = "Neplatná IP adresa";
            return false;
        }
        d.IpAddress = c.ipAddress;
        if (!c.udpPort || *c.udpPort < 0 || *c.udpPort > 65535) {
            statusText = "Neplatný UDP port";
            return false;
        }
        d.UdpPort = static_cast<uint32_t>(*c.udpPort);
        if (!c.udpTimeout || *c.udpTimeout < 0 || *c.udpTimeout > 65535) {
            statusText = "Neplatný UDP timeout";
            return false;
        }
        d.UdpTimeout = static_cast<uint32_t>(*c.udpTimeout < 1000 ? 1000 : *c.udpTimeout);
        d.IpVersion = 4;
        d.DriverParams = LanDriverParams(d);
        if (c.replyTimeoutMs > 0)
            d.DriverParams.cells[2] = c.replyTimeoutMs;
        return true;
    }
    case KindParameter::EuartIndex:
        d.EuartIndex = c.euartIndex;
        d.DriverParams.cells[3] = d.EuartIndex;
        return true;
    }
    return false;
}

// D2..D5 of an identification reply: four characters of the module's code page.
std::string FourCharacters(const ExchangeResult& r) {
    const char bytes[4] = {static_cast<char>(r.d[1]), static_cast<char>(r.d[2]), static_cast<char>(r.d[3]),
                           static_cast<char>(r.d[4])};
    return platform::Cp1250ToUtf8(std::string_view(bytes, sizeof bytes));
}

} // namespace

uint32_t SpeedIndexToBaud(int32_t speedIndex) {
    return speedIndex >= 0 && speedIndex < kSpeedIndexCount
               ? static_cast<uint32_t>(kBauds[static_cast<size_t>(speedIndex)])
               : 9600;
}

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
    if (d.Connected && d.DriverHandle != 0) {
        uint32_t handle = d.DriverHandle;
        Bound(binding).Done(d.InterfaceKind, handle);
        d.DriverHandle = handle;
        d.Connected = false;
    }
}

ConnectionOutcome OpenDriver(TData& d, const ConnectionChoice& c, uint32_t& handle, std::string& statusText,
                             SequenceHost* host, DriverBinding* binding) {
    DriverBinding& b = Bound(binding);
    CloseConnection(d, &b);
    handle = d.DriverHandle;
    if (host) {
        host->ShowStatus("Probíhá inicializace připojení");
    }

    d.InterfaceKind = c.kind;
    d.DriverParams = TDriverParams{};
    if (!StoreKindParameters(d, c, statusText)) {
        return ConnectionOutcome::BadChoice;
    }

    int32_t code = b.Init(d.InterfaceKind, handle, d.DriverParams);
    std::string text = DriverStatusText(b, d.InterfaceKind, code);
    if (code != 0) {
        statusText = kFailurePrefix + text;
        d.Connected = false;
        return ConnectionOutcome::DriverFailed;
    }
    d.Connected = true;

    const int32_t timeout = c.replyTimeoutMs > 0 ? c.replyTimeoutMs : SpeedIndexToTimeout(c.speedIndex);
    code = b.SetConfig(d.InterfaceKind, handle, static_cast<int32_t>(SpeedIndexToBaud(c.speedIndex)), timeout,
                       2, ParityIndexToCode(c.parityIndex));
    text = DriverStatusText(b, d.InterfaceKind, code);
    if (code != 0) {
        statusText = kFailurePrefix + text;
        b.Done(d.InterfaceKind, handle);
        d.DriverHandle = handle;
        d.Connected = false;
        return ConnectionOutcome::DriverFailed;
    }
    return ConnectionOutcome::Opened;
}

uint8_t ReadModuleName(const ModuleTarget& target, std::string& name) {
    std::array<std::string, 3> parts;
    for (uint8_t part = 0; part < parts.size(); ++part) {
        const ExchangeResult r = Exchange(target, ReadIdentification, part);
        if (!r.ok()) {
            return r.status;
        }
        parts[part] = FourCharacters(r);
    }
    name = parts[0] + parts[1] + " v." + parts[2];
    return 0;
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
    std::array<std::string, 3> parts;
    const ModuleTarget target{d.InterfaceKind, handle, c.address, &b};
    for (uint8_t part = 0; part < parts.size(); ++part) {
        const ExchangeResult r = Exchange(target, ReadIdentification, part);
        const std::string text = DriverStatusText(b, d.InterfaceKind, r.status);
        if (!r.ok()) {
            statusText = text;
            b.Done(d.InterfaceKind, handle);
            d.DriverHandle = handle;
            d.Connected = false;
            return ConnectionOutcome::ModuleFailed;
        }
        parts[part] = FourCharacters(r);
    }

    d.ModuleName = parts[0] + parts[1] + " v." + parts[2];
    statusText = "Připojení úspěšně inicializováno. Připojen modul   " + d.ModuleName;
    d.ModuleAddress = c.address;
    d.BaudRate = SpeedIndexToBaud(c.speedIndex);
    d.Parity = static_cast<uint8_t>(c.parityIndex);
    d.ConnectionStatus = "V pořádku";
    d.DriverHandle = handle;
    return ConnectionOutcome::Opened;
}
