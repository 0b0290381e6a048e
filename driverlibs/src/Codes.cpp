/*
 * Turns a driver result code into its Czech message, either as a UTF-8 string or as cells for the
 * C interface. CodeText searches a constant table; WriteCodeText converts the text it finds to
 * Windows-1250 and spreads it over int32_t cells, one byte in each. Nothing here changes shared
 * state, so calls need no lock or order.
 */
#include "Codes.h"

#include "platform/Codepage.h"

#include "KdrvAbi.h"

#include <algorithm>
#include <string>

namespace kdrv {

namespace {

struct Entry {
    int32_t code;
    const char* text;
};

// Searched by value rather than indexed, because the codes have gaps (3 is followed by 10). A code
// added to the enum without a row here gets the unknown-code text.
constexpr Entry kTexts[] = {
    {Ok, "V pořádku"},
    {NotInitialised, "Připojení není inicializováno"},
    {InvalidArgument, "Neplatný parametr volání ovladače"},
    {TooManyConnections, "Příliš mnoho otevřených připojení"},
    {NotAvailable, "Funkce ovladače není k dispozici"},
    {ComNumberInvalid, "Neplatné číslo COM portu"},
    {PortNotFound, "Sériový port nebyl nalezen"},
    {PortOpenFailed, "Sériový port nelze otevřít"},
    {SpeedUnsupported, "Nepodporovaná komunikační rychlost"},
    {ParityInvalid, "Neplatná parita"},
    {PortSetupFailed, "Chyba nastavení sériového portu"},
    {PortWriteFailed, "Chyba zápisu do sériového portu"},
    {PortReadFailed, "Chyba čtení ze sériového portu"},
    {UsbConverterNotFound, "Převodník UX-1410 nebyl nalezen"},
    {PortBusy, "Sériový port je obsazen jiným programem"},
    {IpAddressInvalid, "Neplatná IP adresa"},
    {UdpPortInvalid, "Neplatný UDP port"},
    {UdpTimeoutInvalid, "Neplatný UDP timeout"},
    {IpVersionUnsupported, "Nepodporovaná verze IP"},
    {SocketFailed, "Chyba otevření UDP soketu"},
    {UdpSendFailed, "Chyba odeslání UDP datagramu"},
    {UdpReceiveFailed, "Chyba příjmu UDP datagramu"},
    {CardDx410NotFound, "Karta DX-410 nebyla nalezena"},
    {CardDx1410NotFound, "Karta DX-1410 nebyla nalezena"},
    {CardDx1440QNotFound, "Karta DX-1440Q nebyla nalezena"},
    {ReplyTimeout, "Modul neodpovídá"},
    {ReplyChecksum, "Chybný kontrolní součet odpovědi"},
    {ReplyMalformed, "Chybný formát odpovědi"},
    {ReplyWrongAddress, "Odpověď z jiné adresy modulu"},
    {RequestInvalid, "Neplatný požadavek"},
    {ReplyTooLong, "Odpověď je příliš dlouhá"},
    {TimeoutInvalid, "Neplatný časový limit"},
    {ModbusException, "Modbus: chybová odpověď modulu"},
    {ModbusIllegalFunction, "Modbus: nepodporovaná funkce"},
    {ModbusIllegalAddress, "Modbus: neplatná adresa dat"},
    {ModbusIllegalValue, "Modbus: neplatná hodnota dat"},
    {ModbusDeviceFailure, "Modbus: porucha zařízení"},
    {ModuleStatusOther, "Modul hlásí neznámou chybu"},
    {ModuleUnknownCommand, "Modul nezná příkaz"},
    {ModuleUnknownItem, "Modul nezná položku nebo registr"},
    {ModuleValueOutOfRange, "Hodnota je mimo rozsah"},
    {ModuleRestartRefused, "Modul odmítl restart"},
    {ModuleReadOnly, "Položka je určena jen pro čtení"},
    {ModuleWriteOnly, "Položka je určena jen pro zápis"},
};

constexpr const char* kUnknown = "Neznámý chybový kód";

} // namespace

// Never returns null. The result points to a string literal, so the caller must not free it.
const char* CodeText(int32_t code) {
    for (const Entry& e : kTexts) {
        if (e.code == code) {
            return e.text;
        }
    }
    return kUnknown;
}

void WriteCodeText(int32_t code, int32_t* cells) {
    const std::string bytes = platform::Utf8ToCp1250(CodeText(code));
    // Leaves room for the closing 0: at most 99 bytes go to cells 0 to 98. Cutting after the
    // conversion cannot split a character, as each is one byte by then.
    const size_t n = std::min<size_t>(bytes.size(), KDRV_TEXT_CELLS - 1);
    for (size_t i = 0; i < n; ++i) {
        // Without the cast, a signed char would turn byte 0xE1 into -31 instead of 225.
        cells[i] = static_cast<unsigned char>(bytes[i]);
    }
    // Cells after this one keep their previous contents.
    cells[n] = 0;
}

} // namespace kdrv
