// A record connected through one of the scriptable test libraries, as a successful connection
// leaves it. Header-only; link testdrv_control.
#pragma once

#include "TestDriverControl.h"
#include "data/Dekl.h"
#include "drivers/Kdrv410.h"

namespace testutil {

// Binds the test library of kind and marks the record connected to the module at address; the
// library's call log then starts empty.
inline bool ConnectTestDriver(TData& data, uint8_t kind, uint8_t address) {
    uint32_t handle = 0;
    if (DriverInit(kind, handle, TDriverParams{}) != 0)
        return false;
    data.InterfaceKind = kind;
    data.DriverHandle = handle;
    data.Connected = true;
    data.ModuleAddress = address;
    testdrv::ClearCalls();
    return true;
}

inline void Disconnect(TData& data) {
    if (data.DriverHandle != 0)
        DriverDone(data.InterfaceKind, data.DriverHandle);
    data.Connected = false;
}

} // namespace testutil
