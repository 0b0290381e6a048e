#include "drivers/Sequence.h"

#include "drivers/Kdrv410.h"

bool ConnectionOpen(const TData* data) {
    return data && data->Connected && data->DriverHandle != 0;
}

ModuleTarget TargetOf(const TData& data) {
    return TargetOf(data, data.ModuleAddress);
}

ModuleTarget TargetOf(const TData& data, uint8_t address) {
    return ModuleTarget{data.InterfaceKind, data.DriverHandle, address};
}

ExchangeResult Exchange(const ModuleTarget& target, uint8_t command, uint8_t parameter,
                        const std::array<uint8_t, 5>& data) {
    ExchangeResult r;
    r.d = data;
    TCellArray reply{};
    ModuleCommand(target.kind, target.handle, target.address, command, parameter, r.d[0], r.d[1], r.d[2],
                  r.d[3], r.d[4], r.status, reply);
    if (r.status != 0)
        r.d = {};
    return r;
}

std::string DriverStatusText(uint8_t kind, int32_t status) {
    // Zeroed, so that a code whose text cannot be fetched reads as an empty text.
    TCellArray text{};
    DriverErrorText(kind, status, text);
    return BufferToText(text);
}
