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

DriverBinding& BindingOf(const ModuleTarget& target) {
    return target.binding ? *target.binding : DefaultBinding();
}

ExchangeResult Exchange(const ModuleTarget& target, uint8_t command, uint8_t parameter,
                        const std::array<uint8_t, 5>& data) {
    ExchangeResult r;
    r.d = data;
    TCellArray reply{};
    BindingOf(target).Command(target.kind, target.handle, target.address, command, parameter, r.d[0], r.d[1],
                              r.d[2], r.d[3], r.d[4], r.status, reply);
    if (r.status != 0)
        r.d = {};
    return r;
}

std::string DriverStatusText(uint8_t kind, int32_t status) {
    return DriverStatusText(DefaultBinding(), kind, status);
}

std::string DriverStatusText(DriverBinding& binding, uint8_t kind, int32_t status) {
    // Zeroed, so that a code whose text cannot be fetched reads as an empty text.
    TCellArray text{};
    binding.ErrorText(kind, status, text);
    return BufferToText(text);
}
