/* The C interface of the Trivex driver libraries (one library per interface kind).
 * docs/drivers.md describes every entry point, its arguments and the codes it returns. */
#ifndef KDRV_ABI_H
#define KDRV_ABI_H

#include <stdint.h>

/* On 32-bit x86 the callee removes its arguments (stdcall), on Windows and elsewhere alike, so that the
 * calling-convention tests of an i386 build cover the 32-bit Windows libraries' convention too.
 * KDRV_CDECL builds the caller-removes convention instead: a control that those tests must reject. */
#if defined(KDRV_CDECL)
#define KDRV_CALL
#elif defined(_WIN32) && !defined(_WIN64)
#define KDRV_CALL __stdcall
#elif defined(__i386__)
#define KDRV_CALL __attribute__((stdcall))
#else
#define KDRV_CALL
#endif

#if defined(_WIN32)
#define KDRV_EXPORT __declspec(dllexport)
#else
#define KDRV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Cell counts that every library and caller agree on. */
#define KDRV_BLOCK_CELLS 16
#define KDRV_BUFFER_CELLS 1024
#define KDRV_TEXT_CELLS 100
#define KDRV_QUILINK_REQUEST_CELLS 8
#define KDRV_MODBUS_REQUEST_CELLS 12

/* The parameter block of _Init for the block form (kinds 4 and 6).
 * cells[0] holds the address of the IP text only where an address fits in 32 bits; ipText carries it
 * on every build, and a library reads the text through ipText. */
typedef struct KdrvBlock {
    int32_t cells[KDRV_BLOCK_CELLS];
    const char* ipText;
} KdrvBlock;

typedef int32_t(KDRV_CALL* KdrvVersionFn)(int32_t* version);
typedef int32_t(KDRV_CALL* KdrvInitValueFn)(int32_t* handle, int32_t value);
typedef int32_t(KDRV_CALL* KdrvInitHandleFn)(int32_t* handle);
typedef int32_t(KDRV_CALL* KdrvInitBlockFn)(int32_t* handle, const KdrvBlock* block);
typedef int32_t(KDRV_CALL* KdrvSetConfigFn)(int32_t handle, int32_t speed, int32_t timeout, int32_t fourth);
typedef int32_t(KDRV_CALL* KdrvSetConfigParityFn)(int32_t handle, int32_t speed, int32_t timeout,
                                                  int32_t fourth, int32_t parity);
typedef int32_t(KDRV_CALL* KdrvGetConfigFn)(int32_t handle, int32_t* speed, int32_t* timeout,
                                            int32_t* fourth);
typedef int32_t(KDRV_CALL* KdrvGetConfigParityFn)(int32_t handle, int32_t* speed, int32_t* timeout,
                                                  int32_t* fourth, int32_t* parity);
typedef int32_t(KDRV_CALL* KdrvSendFn)(int32_t handle, const int32_t* request, int32_t* reply,
                                       int32_t* firstByte, int32_t* status);
typedef int32_t(KDRV_CALL* KdrvSendModbusFn)(int32_t handle, const int32_t* request, int32_t requestCells,
                                             int32_t* reply, int32_t* count, int32_t* status);
typedef int32_t(KDRV_CALL* KdrvDoneFn)(int32_t* handle);
typedef int32_t(KDRV_CALL* KdrvErrorFn)(int32_t code, int32_t* text);

#ifdef __cplusplus
}
#endif

#endif
