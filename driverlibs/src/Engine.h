// The request/reply engine behind the entry points of all seven libraries, and their connection table.
#pragma once

#include "Codes.h"

#include "KdrvAbi.h"

#include <cstdint>

namespace kdrv {

// Version 1.01 as _Version reports it.
inline constexpr int32_t kLibraryVersion = 101;

int32_t Version(int32_t* version);

// COM port with Quilink-2 (modbus false) or Modbus RTU (modbus true).
int32_t InitCom(int32_t* handle, int32_t comPort, bool modbus);
int32_t InitUsbConverter(int32_t* handle);
int32_t InitLan(int32_t* handle, const KdrvBlock* block);
// No card can be driven on this platform: always fails with notFound, *handle := 0.
int32_t InitCard(int32_t* handle, Code notFound);

int32_t SetConfig(int32_t handle, int32_t speed, int32_t timeoutMs, int32_t fourth, int32_t parity);
int32_t GetConfig(int32_t handle, int32_t* speed, int32_t* timeoutMs, int32_t* fourth, int32_t* parity);

int32_t SendQuilink(int32_t handle, const int32_t* request, int32_t* reply, int32_t* firstByte,
                    int32_t* status);
int32_t SendModbus(int32_t handle, const int32_t* request, int32_t requestCells, int32_t* reply,
                   int32_t* count, int32_t* status);

int32_t Done(int32_t* handle);
int32_t Error(int32_t code, int32_t* text);

} // namespace kdrv
