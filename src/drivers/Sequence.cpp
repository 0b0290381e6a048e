#include "drivers/Sequence.h"

#include "drivers/Kdrv410.h"

bool ConnectionOpen(const TData* data) {
    return data && data->Connected && data->DriverHandle != 0;
}

ModuleLink TargetOf(const TData& data) {
    return TargetOf(data, data.ModuleAddress);
}

ModuleLink TargetOf(const TData& data, uint8_t address, DriverBinding* binding) {
    return ModuleLink(binding, data.DriverHandle, address);
}

std::string DriverStatusText(uint8_t kind, int32_t status) {
    // Zeroed, so that a code whose text cannot be fetched reads as an empty text.
    TCellArray text{};
    DriverErrorText(kind, status, text);
    return BufferToText(text);
}
