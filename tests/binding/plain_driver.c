/* A driver library written from the driver contract document alone, in plain C and without any
 * header of the program. It echoes every request back, so that a test sees the exact cells.
 * PLAIN_PREFIX names the exports; PLAIN_MODBUS selects the kind-5 argument forms. */
#include <stdint.h>
#include <stdio.h>

#define JOIN2(p, s) p##_##s
#define JOIN(p, s) JOIN2(p, s)
#define NAME(s) JOIN(PLAIN_PREFIX, s)

#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif
#if defined(_WIN32) && !defined(_WIN64)
#define CALL __stdcall
#elif defined(__i386__)
#define CALL __attribute__((stdcall))
#else
#define CALL
#endif

#define ECHO_FIRST_BYTE 0xA5
#ifndef PLAIN_HANDLE_BASE
#define PLAIN_HANDLE_BASE 1000
#endif

EXPORT int32_t CALL NAME(Version)(int32_t* version) {
    *version = 1;
    return 0;
}

/* The handle tells the test which value arrived. */
EXPORT int32_t CALL NAME(Init)(int32_t* handle, int32_t value) {
    *handle = PLAIN_HANDLE_BASE + value;
    return 0;
}

EXPORT int32_t CALL NAME(Done)(int32_t* handle) {
    *handle = 0;
    return 0;
}

EXPORT int32_t CALL NAME(Error)(int32_t code, int32_t* text) {
    char buffer[32];
    int i;
    snprintf(buffer, sizeof buffer, "plain %d", (int)code);
    for (i = 0; buffer[i] != 0; ++i)
        text[i] = (unsigned char)buffer[i];
    text[i] = 0;
    return 0;
}

#if PLAIN_MODBUS
EXPORT int32_t CALL NAME(SetConfig)(int32_t handle, int32_t speed, int32_t timeout, int32_t fourth,
                                    int32_t parity) {
    (void)handle;
    (void)speed;
    (void)timeout;
    (void)parity;
    return fourth == 2 ? 0 : 42;
}

EXPORT int32_t CALL NAME(GetConfig)(int32_t handle, int32_t* speed, int32_t* timeout, int32_t* fourth,
                                    int32_t* parity) {
    (void)handle;
    *speed = 9600;
    *timeout = 500;
    *fourth = 2;
    *parity = 0;
    return 0;
}

/* Work reply: count 12 in cells 2 and 3, first byte in cell 7, the request from cell 8 on. */
EXPORT int32_t CALL NAME(Send)(int32_t handle, const int32_t* request, int32_t requestCells, int32_t* reply,
                               int32_t* count, int32_t* status) {
    int i;
    (void)handle;
    (void)count;
    if (requestCells != 12) {
        *status = 99;
        return 0;
    }
    reply[0] = request[0];
    reply[1] = 69;
    reply[2] = 0;
    reply[3] = 12;
    reply[4] = reply[5] = reply[6] = 0;
    reply[7] = ECHO_FIRST_BYTE;
    for (i = 0; i < 12; ++i)
        reply[8 + i] = request[i];
    *status = 0;
    return 0;
}
#else
EXPORT int32_t CALL NAME(SetConfig)(int32_t handle, int32_t speed, int32_t timeout, int32_t fourth) {
    (void)handle;
    (void)speed;
    (void)timeout;
    return fourth == 2 ? 0 : 42;
}

EXPORT int32_t CALL NAME(GetConfig)(int32_t handle, int32_t* speed, int32_t* timeout, int32_t* fourth) {
    (void)handle;
    *speed = 9600;
    *timeout = 500;
    *fourth = 2;
    return 0;
}

/* Reply cells 0 to 7: the request as received. */
EXPORT int32_t CALL NAME(Send)(int32_t handle, const int32_t* request, int32_t* reply, int32_t* firstByte,
                               int32_t* status) {
    int i;
    (void)handle;
    for (i = 0; i < 8; ++i)
        reply[i] = request[i];
    *firstByte = ECHO_FIRST_BYTE;
    *status = 0;
    return 0;
}
#endif
