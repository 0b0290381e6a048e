/*
 * Sets up, loads and saves the program's data record, and converts text and numbers to and from
 * the cells exchanged with the driver. InitDefaults has to run before LoadSettings, because values
 * already in the record serve as fallbacks for missing keys. Loading reads the parameters of all
 * interface kinds, while saving writes just those of the current kind, plus address and speed.
 * Both directions rely on the same section and key names and on the table of interface kinds.
 */
#include "data/Dekl.h"

#include "platform/Codepage.h"
#include "platform/ConfigPath.h"
#include "platform/Paths.h"
#include "platform/PrivateProfile.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdint>

namespace {

// These section and key names are the file format: after renaming one, a value in an existing file
// is no longer found and the fallback applies.
constexpr const char* kConnectionSection = "Připojení";
constexpr const char* kComSection = "COMx";
constexpr const char* kIsaSection = "DX-410";
constexpr const char* kLanSection = "NX-1410";
constexpr const char* kEuartSection = "DX-1440Q";

constexpr const char* kInterfaceKey = "Rozhraní";
constexpr const char* kAddressKey = "Adresa";
constexpr const char* kSpeedKey = "Rychlost";
constexpr const char* kParityKey = "Parita";
constexpr const char* kComPortKey = "Číslo portu";
constexpr const char* kIsaBaseKey = "Bázová adresa";
constexpr const char* kIpAddressKey = "IP adresa";
constexpr const char* kUdpPortKey = "UDP port";
constexpr const char* kUdpTimeoutKey = "UDP timeout";
constexpr const char* kEuartKey = "Řadič EUART";

// The probe value that tells a missing interface key from a present one.
constexpr const char* kMissingProbe = "jkl";

// Reads an integer key with the field's current value as the fallback; a missing key or a value
// that is not an integer leaves the field as it was.
void ReadInteger(const platform::PrivateProfile& ini, const char* section, const char* key, int32_t current,
                 auto&& store) {
    int32_t value = 0;
    if (StrToInt32(ini.ReadString(section, key, std::to_string(current)), value)) {
        // The callback narrows the value to the field's type, so an address of 300 in the file is
        // stored as 44.
        store(value);
    }
}

void WriteInteger(platform::PrivateProfile& ini, const char* section, const char* key, int64_t value) {
    // The cast keeps large unsigned values inside the signed range that ReadInteger parses:
    // 4294967295 is written as -1, and the cast back to uint32_t on loading restores it.
    ini.WriteString(section, key, std::to_string(static_cast<int32_t>(value)));
}

} // namespace

TModuleConfig DefaultModuleConfig() {
    return TModuleConfig{};
}

// Overwrites the whole record, so calling it after LoadSettings would discard what was loaded.
void InitDefaults(TData* data) {
    if (data == nullptr) {
        return;
    }
    *data = TData{};
    data->ModuleConfig = DefaultModuleConfig();
}

bool StrToInt32(const std::string& text, int32_t& value) {
    return platform::ParseInt32(text, value);
}

uint32_t PackBytes(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    // b0 ends up lowest: 0x12, 0x34, 0x56, 0x78 give 0x78563412. Each byte is widened before the
    // shift because it would otherwise be promoted to signed int, where b3 from 0x80 up would
    // reach the sign bit.
    return uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24;
}

std::string BufferToText(const TCellArray& buffer) {
    std::string bytes;
    std::size_t index = 0;
    // Cell 0 is special: a zero there is skipped, while a zero in a later cell ends the text. This
    // fits TextToBuffer, which leaves cell 0 empty, so the cells 0, 'A', 'B', 0 give "AB". The
    // index is tested before the cell is read, so a text without a closing zero stops at the
    // limit.
    do {
        if (buffer[index] != 0) {
            bytes += static_cast<char>(buffer[index] & 0xFF);
        }
        ++index;
    } while (index < KDRV_TEXT_CELLS && buffer[index] != 0);
    return platform::Cp1250ToUtf8(bytes);
}

TDriverParams LanDriverParams(const TData& data) {
    return LanDriverParams(data.IpAddress, data.UdpPort, data.UdpTimeout, data.IpVersion);
}

TDriverParams LanDriverParams(const std::string& ip, uint32_t udpPort, uint32_t udpTimeout,
                              int32_t ipVersion) {
    // Where cell 0 is filled, it holds the address of the caller's own characters. The string
    // passed as ip must therefore stay alive and unchanged for as long as the parameters are in
    // use; a temporary would not do.
    TDriverParams params{};
    const char* text = ip.c_str();
    // A library of the 32-bit form reads the text through cell 0.
    if constexpr (sizeof(void*) <= sizeof(int32_t)) {
        params.cells[0] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(text));
    }
    params.cells[1] = static_cast<int32_t>(udpPort);
    params.cells[2] = static_cast<int32_t>(udpTimeout);
    params.cells[3] = ipVersion;
    params.ipText = text;
    return params;
}

int TextToBuffer(const std::string& text, TCellArray& buffer) {
    // Clearing first leaves cell 0 at zero and closes a shorter text with a zero: "AB" fills cells
    // 1 and 2, and cell 3 ends it.
    std::fill_n(buffer.begin(), KDRV_TEXT_CELLS, 0);
    // One Windows-1250 byte per character, so the first 99 bytes are the first 99 characters.
    const std::string bytes = platform::Utf8ToCp1250(text);
    const std::size_t count = std::min<std::size_t>(bytes.size(), KDRV_TEXT_CELLS - 1);
    for (std::size_t i = 0; i < count; ++i) {
        // Going through uint8_t keeps bytes from 0x80 up positive where char is signed: "ž" is
        // 0x9E and must be stored as 158, not -98.
        buffer[i + 1] = static_cast<uint8_t>(bytes[i]);
    }
    return 0;
}

std::filesystem::path SettingsFilePath() {
    return platform::ConfigFilePath(platform::ExecutableFolder(), "trivex.ini");
}

bool LoadSettings(TData* data) {
    return LoadSettings(data, SettingsFilePath());
}

bool LoadSettings(TData* data, const std::filesystem::path& file) {
    if (data == nullptr) {
        return false;
    }
    platform::PrivateProfile ini(file);
    ini.Load(); // a missing or unreadable file reads like an empty one

    // Tested before any field is touched, so a false result leaves the record exactly as it was.
    if (ini.ReadString(kConnectionSection, kInterfaceKey, kMissingProbe) == kMissingProbe) {
        return false;
    }
    const std::string name =
        ini.ReadString(kConnectionSection, kInterfaceKey, KindFacts(InterfaceKind::Com).iniName);

    ReadInteger(ini, kConnectionSection, kAddressKey, data->ModuleAddress,
                [&](int32_t v) { data->ModuleAddress = static_cast<uint8_t>(v); });
    ReadInteger(ini, kConnectionSection, kSpeedKey, static_cast<int32_t>(data->BaudRate),
                [&](int32_t v) { data->BaudRate = static_cast<uint32_t>(v); });
    ReadInteger(ini, kConnectionSection, kParityKey, data->Parity,
                [&](int32_t v) { data->Parity = static_cast<uint8_t>(v); });
    // The base is kept as a decimal number, so 0x300 stands in the file as 768.
    ReadInteger(ini, kIsaSection, kIsaBaseKey, data->IsaBaseAddress,
                [&](int32_t v) { data->IsaBaseAddress = static_cast<uint16_t>(v); });
    ReadInteger(ini, kComSection, kComPortKey, data->ComPort,
                [&](int32_t v) { data->ComPort = static_cast<uint8_t>(v); });
    data->IpAddress = ini.ReadString(kLanSection, kIpAddressKey, data->IpAddress);
    ReadInteger(ini, kLanSection, kUdpPortKey, static_cast<int32_t>(data->UdpPort),
                [&](int32_t v) { data->UdpPort = static_cast<uint32_t>(v); });
    ReadInteger(ini, kLanSection, kUdpTimeoutKey, static_cast<int32_t>(data->UdpTimeout),
                [&](int32_t v) { data->UdpTimeout = static_cast<uint32_t>(v); });
    ReadInteger(ini, kEuartSection, kEuartKey, data->EuartIndex, [&](int32_t v) { data->EuartIndex = v; });

    // The name must match exactly, including case; an unknown one leaves the kind already in the
    // record.
    for (const InterfaceKindFacts& facts : kInterfaceKinds) {
        if (name == facts.iniName) {
            data->InterfaceKind = KindNumber(facts.kind);
            break;
        }
    }
    // The version is not read from the file; this only makes sure that the record holds either 4
    // or 6.
    if (data->IpVersion != 6) {
        data->IpVersion = 4;
    }
    return true;
}

bool SaveSettings(TData* data) {
    return SaveSettings(data, SettingsFilePath());
}

bool SaveSettings(TData* data, const std::filesystem::path& file, std::string* error) {
    if (data == nullptr) {
        return false;
    }
    platform::PrivateProfile ini(file);
    // Loading first brings in the existing entries, so the keys of other interface kinds, which
    // are not written below, are not lost on saving.
    if (!ini.Load()) {
        if (error != nullptr) {
            *error = "soubor nelze přečíst";
        }
        return false; // replacing a file we could not read would lose what it holds
    }
    // A kind number without facts is saved as the COM kind, together with the COM port.
    const InterfaceKindFacts* facts = FindKind(data->InterfaceKind);
    if (facts == nullptr) {
        facts = &KindFacts(InterfaceKind::Com);
    }
    ini.WriteString(kConnectionSection, kInterfaceKey, facts->iniName);
    switch (facts->parameter) {
    case KindParameter::ComPort:
        WriteInteger(ini, kComSection, kComPortKey, data->ComPort);
        // Parity is written only for Modbus kinds on a COM port; for others the entry in the file
        // stays as it is.
        if (facts->protocol == KindProtocol::Modbus) {
            WriteInteger(ini, kConnectionSection, kParityKey, data->Parity);
        }
        break;
    case KindParameter::IsaBase:
        WriteInteger(ini, kIsaSection, kIsaBaseKey, data->IsaBaseAddress);
        break;
    case KindParameter::Lan:
        ini.WriteString(kLanSection, kIpAddressKey, data->IpAddress);
        WriteInteger(ini, kLanSection, kUdpPortKey, data->UdpPort);
        WriteInteger(ini, kLanSection, kUdpTimeoutKey, data->UdpTimeout);
        break;
    case KindParameter::EuartIndex:
        WriteInteger(ini, kEuartSection, kEuartKey, data->EuartIndex);
        break;
    case KindParameter::None:
        break;
    }
    WriteInteger(ini, kConnectionSection, kAddressKey, data->ModuleAddress);
    WriteInteger(ini, kConnectionSection, kSpeedKey, data->BaudRate);
    return ini.Save(error);
}

std::optional<uint8_t> KindByName(std::string_view text) {
    const std::string t = platform::AsciiLower(text);
    if (t == "udp")
        return KindNumber(InterfaceKind::Lan);
    // The alias is compared as it stands with lower-cased input, so aliases in the table must be
    // lower case to match. The INI name is lowered on both sides.
    for (const InterfaceKindFacts& facts : kInterfaceKinds)
        if (t == facts.alias || t == platform::AsciiLower(facts.iniName))
            return KindNumber(facts.kind);
    return std::nullopt;
}
