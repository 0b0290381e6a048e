// The seven interface kinds and what each one is, in one table that the driver binding, the
// program data, the connection core, the connection window and trivexctl all read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The values are the stored kind numbers: the record's InterfaceKind, the row of the connection
// window's list, and the kind in the binding's error codes (100 + kind, 110 + kind).
enum class InterfaceKind : uint8_t {
    Com = 0,       // a standard serial port, QUILINK-2
    Isa = 1,       // DX-410 card
    Pci = 2,       // DX-1410 card
    Usb = 3,       // UX-1410 converter
    Lan = 4,       // NX-1410 converter, over UDP
    ModbusCom = 5, // a standard serial port, Modbus RTU
    Euart = 6,     // DX-1440Q card
};

inline constexpr uint8_t kInterfaceKindCount = 7;

// How the kind's _Init takes its parameters (KdrvAbi.h): one value, none, or the 16-cell block.
enum class InitForm : uint8_t { Value, Handle, Block };

// The one parameter the connection window asks for beside address, speed and parity.
enum class KindParameter : uint8_t { ComPort, IsaBase, None, Lan, EuartIndex };

// The module protocol on the line; a Modbus kind's _SetConfig and _GetConfig also take the parity
// and its _Send carries function 69.
enum class KindProtocol : uint8_t { Quilink, Modbus };

struct InterfaceKindFacts {
    InterfaceKind kind;
    const char* iniName;     // how trivex.ini stores the kind
    const char* alias;       // trivexctl's --kind
    const char* libraryFile; // as Windows names it; platform::PlatformLibraryFileName maps it here
    const char* prefix;      // of the library's entry points
    InitForm init;
    KindProtocol protocol;
    KindParameter parameter;
};

inline constexpr std::array<InterfaceKindFacts, kInterfaceKindCount> kInterfaceKinds{{
    {InterfaceKind::Com, "COMx", "com", "KSER410.DLL", "KSER410", InitForm::Value, KindProtocol::Quilink,
     KindParameter::ComPort},
    {InterfaceKind::Isa, "DX-410", "isa", "KDX410.DLL", "KDX410", InitForm::Value, KindProtocol::Quilink,
     KindParameter::IsaBase},
    {InterfaceKind::Pci, "DX-1410", "pci", "KDX1410.DLL", "KDX1410", InitForm::Handle, KindProtocol::Quilink,
     KindParameter::None},
    {InterfaceKind::Usb, "UX-1410", "usb", "KUX1410.DLL", "KUX1410", InitForm::Handle, KindProtocol::Quilink,
     KindParameter::None},
    {InterfaceKind::Lan, "NX-1410", "lan", "KNX1410.DLL", "KNX1410", InitForm::Block, KindProtocol::Quilink,
     KindParameter::Lan},
    {InterfaceKind::ModbusCom, "Modbus COMx", "modbus", "KMSER410.DLL", "KMSER410", InitForm::Value,
     KindProtocol::Modbus, KindParameter::ComPort},
    {InterfaceKind::Euart, "DX-1440Q", "euart", "KDX1440Q.DLL", "KDX1440Q", InitForm::Block,
     KindProtocol::Quilink, KindParameter::EuartIndex},
}};

constexpr uint8_t KindNumber(InterfaceKind kind) {
    return static_cast<uint8_t>(kind);
}

constexpr bool IsKindNumber(int number) {
    return number >= 0 && number < kInterfaceKindCount;
}

constexpr const InterfaceKindFacts& KindFacts(InterfaceKind kind) {
    return kInterfaceKinds[KindNumber(kind)];
}

// The row of a stored kind number, or nullptr for a number that names no kind.
constexpr const InterfaceKindFacts* FindKind(int number) {
    return IsKindNumber(number) ? &kInterfaceKinds[static_cast<std::size_t>(number)] : nullptr;
}

constexpr bool IsModbusKind(int number) {
    const InterfaceKindFacts* facts = FindKind(number);
    return facts != nullptr && facts->protocol == KindProtocol::Modbus;
}

constexpr KindParameter ParameterOf(int number) {
    const InterfaceKindFacts* facts = FindKind(number);
    return facts != nullptr ? facts->parameter : KindParameter::None;
}

// The serial-port kind of a protocol: the two kinds that differ only in it.
constexpr InterfaceKind ComKindFor(KindProtocol protocol) {
    return protocol == KindProtocol::Modbus ? InterfaceKind::ModbusCom : InterfaceKind::Com;
}

static_assert(
    [] {
        for (std::size_t i = 0; i < kInterfaceKinds.size(); ++i) {
            if (KindNumber(kInterfaceKinds[i].kind) != i) {
                return false;
            }
        }
        return true;
    }(),
    "one row a kind, in the order of the stored numbers");

// The kind named as trivex.ini stores it ("NX-1410") or by its short alias ("lan", and "udp" for the
// LAN converter, which some know by its transport), in any case; nothing for another text.
std::optional<uint8_t> KindByName(std::string_view text);
