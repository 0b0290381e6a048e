// The program data record that every window shares, its defaults, the small conversions
// that everything uses, and the settings file.
#pragma once

#include "KdrvAbi.h"
#include "data/InterfaceKind.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

struct TModuleConfig {
    uint8_t CfgAddress = 1;
    uint8_t CfgSpeedCode = 4;
    uint8_t CfgParity = 0;
    uint8_t CfgProtocol = 0;
    std::array<uint8_t, 4> CfgDinNegation{255, 255, 255, 255};

    bool operator==(const TModuleConfig&) const = default;
};

// 1024 cells: a text one character per cell (low 8 bits, Windows-1250), or a module request or
// reply one byte per cell.
using TCellArray = std::array<int32_t, KDRV_BUFFER_CELLS>;

// The 16 cells handed to a driver's initialisation, laid out exactly as the block-form _Init
// receives them (KdrvAbi.h): IpText carries the address of the IP text on builds where cell 0
// cannot hold it.
using TDriverParams = KdrvBlock;

// The LAN converter's factory address; never a target of tests, which use loopback.
inline constexpr const char* kDefaultIpAddress = "192.168.1.100";

struct TData {
    uint8_t InterfaceKind = KindNumber(::InterfaceKind::Com);
    uint8_t ModuleAddress = 1;
    uint32_t BaudRate = 9600;
    uint8_t Parity = 0;
    uint16_t IsaBaseAddress = 0x300;
    uint8_t ComPort = 1;
    std::string IpAddress = kDefaultIpAddress;
    uint32_t UdpPort = 5000;
    uint32_t UdpTimeout = 2000;
    int32_t IpVersion = 4;
    int32_t EuartIndex = 0;
    std::string ConnectionStatus = "Připojení modulu dosud neinicializováno";
    uint32_t DriverHandle = 0;
    bool Connected = false;
    std::string ModuleName = "???";
    TDriverParams DriverParams{};
    TModuleConfig ModuleConfig;
};

TModuleConfig DefaultModuleConfig();
// Sets every field of the record to its default; does nothing without a record.
void InitDefaults(TData* data);

// The integer notation of the settings file and of typed numbers (platform::ParseInt32).
bool StrToInt32(const std::string& text, int32_t& value);

uint32_t PackBytes(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
// Cells 0..99 to text (UTF-8); a zero in cell 0 is skipped, the first later zero ends the text.
std::string BufferToText(const TCellArray& buffer);
// Text (UTF-8) to cells 1..99 in Windows-1250; cells 0..99 are cleared first. Returns 0.
int TextToBuffer(const std::string& text, TCellArray& buffer);

// The LAN converter's block of DriverInit from the record's LAN values: cell 0 the address of the IP text
// where an address fits in 32 bits (else 0), cell 1 the UDP port, cell 2 the time-out, cell 3 the IP
// version, and ipText the text on every build. The block points into data.IpAddress.
TDriverParams LanDriverParams(const TData& data);
// The same from plain values; the block points into ip.
TDriverParams LanDriverParams(const std::string& ip, uint32_t udpPort, uint32_t udpTimeout,
                              int32_t ipVersion);

// "trivex.ini" in the folder of the executable, or the operator's own copy where that folder is
// not writable (platform/ConfigPath.h).
std::filesystem::path SettingsFilePath();
bool LoadSettings(TData* data);
bool LoadSettings(TData* data, const std::filesystem::path& file);
// Returns false without a record, and also when the file could not be written; the file that
// was there before stays intact in that case, and *error (when given) says why, in Czech.
bool SaveSettings(TData* data);
bool SaveSettings(TData* data, const std::filesystem::path& file, std::string* error = nullptr);
