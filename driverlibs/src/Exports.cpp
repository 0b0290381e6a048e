// The seven entry points of one library. Compiled once per library: KDRV_PREFIX names the exports and
// KDRV_KIND picks the argument forms and what _Init opens.
#include "Engine.h"

#include "KdrvAbi.h"

#if !defined(KDRV_PREFIX) || !defined(KDRV_KIND)
#error "KDRV_PREFIX and KDRV_KIND must be defined by the build"
#endif

// Operands of ## are pasted before they are expanded, so the extra step through KDRV_JOIN lets
// KDRV_PREFIX turn into its value first. With prefix ABC, KDRV_ENTRY(Init) declares ABC_Init;
// pasting in one step would name it KDRV_PREFIX_Init in each library.
#define KDRV_JOIN2(prefix, suffix) prefix##_##suffix
#define KDRV_JOIN(prefix, suffix) KDRV_JOIN2(prefix, suffix)
#define KDRV_ENTRY(suffix) KDRV_EXPORT int32_t KDRV_CALL KDRV_JOIN(KDRV_PREFIX, suffix)

// Serves both as an #if condition and as the bool argument of InitCom: kind 5 gives true, kind 0
// gives false.
#define KDRV_MODBUS (KDRV_KIND == 5)

extern "C" {

KDRV_ENTRY(Version)(int32_t* version) {
    return kdrv::Version(version);
}

#if KDRV_KIND == 0 || KDRV_KIND == 5
KDRV_ENTRY(Init)(int32_t* handle, int32_t comPort) {
    return kdrv::InitCom(handle, comPort, KDRV_MODBUS);
}
#elif KDRV_KIND == 1
// The port number has no name because nothing reads it; callers still pass two arguments, as for
// kinds 0 and 5.
KDRV_ENTRY(Init)(int32_t* handle, int32_t) {
    return kdrv::InitCard(handle, kdrv::CardDx410NotFound);
}
#elif KDRV_KIND == 2
KDRV_ENTRY(Init)(int32_t* handle) {
    return kdrv::InitCard(handle, kdrv::CardDx1410NotFound);
}
#elif KDRV_KIND == 3
KDRV_ENTRY(Init)(int32_t* handle) {
    return kdrv::InitUsbConverter(handle);
}
#elif KDRV_KIND == 4
KDRV_ENTRY(Init)(int32_t* handle, const KdrvBlock* block) {
    return kdrv::InitLan(handle, block);
}
#elif KDRV_KIND == 6
// The block is never read, so its content cannot change the result.
KDRV_ENTRY(Init)(int32_t* handle, const KdrvBlock*) {
    return kdrv::InitCard(handle, kdrv::CardDx1440QNotFound);
}
#else
#error "KDRV_KIND must be 0 to 6"
#endif

#if KDRV_MODBUS
KDRV_ENTRY(SetConfig)(int32_t handle, int32_t speed, int32_t timeout, int32_t fourth, int32_t parity) {
    return kdrv::SetConfig(handle, speed, timeout, fourth, parity);
}
KDRV_ENTRY(GetConfig)(int32_t handle, int32_t* speed, int32_t* timeout, int32_t* fourth, int32_t* parity) {
    return kdrv::GetConfig(handle, speed, timeout, fourth, parity);
}
KDRV_ENTRY(Send)
(int32_t handle, const int32_t* request, int32_t requestCells, int32_t* reply, int32_t* count,
 int32_t* status) {
    return kdrv::SendModbus(handle, request, requestCells, reply, count, status);
}
#else
// Quilink-2 on a serial line has no parity.
KDRV_ENTRY(SetConfig)(int32_t handle, int32_t speed, int32_t timeout, int32_t fourth) {
    // The engine function is shared with Modbus, so its parity argument is filled with a constant
    // that the caller cannot choose.
    return kdrv::SetConfig(handle, speed, timeout, fourth, 0);
}
KDRV_ENTRY(GetConfig)(int32_t handle, int32_t* speed, int32_t* timeout, int32_t* fourth) {
    // This form has no place to store parity, so the engine's GetConfig must keep accepting a null
    // parity pointer.
    return kdrv::GetConfig(handle, speed, timeout, fourth, nullptr);
}
KDRV_ENTRY(Send)
(int32_t handle, const int32_t* request, int32_t* reply, int32_t* firstByte, int32_t* status) {
    return kdrv::SendQuilink(handle, request, reply, firstByte, status);
}
#endif

// Takes the handle by address, as _Init does, so that the engine can change the caller's variable.
KDRV_ENTRY(Done)(int32_t* handle) {
    return kdrv::Done(handle);
}

// Needs no handle, so the code of a failed _Init can be looked up too.
KDRV_ENTRY(Error)(int32_t code, int32_t* text) {
    return kdrv::Error(code, text);
}

} // extern "C"
