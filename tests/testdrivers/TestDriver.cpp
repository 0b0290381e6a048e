// One scriptable stand-in driver library, built once per kind: TESTDRV_PREFIX names the exports,
// TESTDRV_KIND picks the argument forms, TESTDRV_NO_VERSION / TESTDRV_NO_GETCONFIG leave one out.
#include "KdrvAbi.h"
#include "TestDriverControl.h"

#include <algorithm>
#include <cstdint>

#define TD_JOIN2(prefix, suffix) prefix##_##suffix
#define TD_JOIN(prefix, suffix) TD_JOIN2(prefix, suffix)
#define TD_NAME(suffix) TD_JOIN(TESTDRV_PREFIX, suffix)
#define TD_STR2(x) #x
#define TD_STR(x) TD_STR2(x)

using testdrv::Call;
using testdrv::Entry;

namespace {

constexpr int kKind = TESTDRV_KIND;

Call NewCall(Entry entry) {
    Call c;
    c.prefix = TD_STR(TESTDRV_PREFIX);
    c.kind = kKind;
    c.entry = entry;
    return c;
}

void TakeHandle(Call& c, const int32_t* handle) {
    c.handleNull = handle == nullptr;
    c.handle = handle ? *handle : 0;
}

// Tells the tests when the binding maps and releases this library.
struct LoadHook {
    LoadHook() { testdrv::lib::Record(NewCall(Entry::Load)); }
    ~LoadHook() { testdrv::lib::Record(NewCall(Entry::Unload)); }
} loadHook;

} // namespace

extern "C" {

#ifndef TESTDRV_NO_VERSION
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(Version)(int32_t* version) {
    testdrv::lib::Record(NewCall(Entry::Version));
    if (version)
        *version = 0x0101;
    return testdrv::lib::Result(Entry::Version);
}
#endif

#if TESTDRV_KIND == 0 || TESTDRV_KIND == 1 || TESTDRV_KIND == 5
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(Init)(int32_t* handle, int32_t value) {
    Call c = NewCall(Entry::Init);
    TakeHandle(c, handle);
    c.args = {value};
#elif TESTDRV_KIND == 2 || TESTDRV_KIND == 3
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(Init)(int32_t* handle) {
    Call c = NewCall(Entry::Init);
    TakeHandle(c, handle);
#else
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(Init)(int32_t* handle, const KdrvBlock* block) {
    Call c = NewCall(Entry::Init);
    TakeHandle(c, handle);
    if (block) {
        c.hasBlock = true;
        std::copy(block->cells, block->cells + KDRV_BLOCK_CELLS, c.block.begin());
        c.ipTextNull = block->ipText == nullptr;
        if (block->ipText)
            c.ipText = block->ipText;
#if UINTPTR_MAX == 0xFFFFFFFFu && TESTDRV_KIND == 4
        // Where a pointer fits in a cell, the LAN library reads its address text through cell 0.
        if (block->cells[0] != 0)
            c.cell0Text =
                reinterpret_cast<const char*>(static_cast<uintptr_t>(static_cast<uint32_t>(block->cells[0])));
#endif
    }
#endif
    testdrv::lib::Record(c);
    if (handle)
        *handle = testdrv::lib::InitHandle();
    return testdrv::lib::Result(Entry::Init);
}

#if TESTDRV_KIND == 5
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(SetConfig)(int32_t handle, int32_t speed, int32_t timeout,
                                                 int32_t fourth, int32_t parity) {
    Call c = NewCall(Entry::SetConfig);
    c.handle = handle;
    c.args = {speed, timeout, fourth, parity};
#else
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(SetConfig)(int32_t handle, int32_t speed, int32_t timeout,
                                                 int32_t fourth) {
    Call c = NewCall(Entry::SetConfig);
    c.handle = handle;
    c.args = {speed, timeout, fourth};
#endif
    testdrv::lib::Record(c);
    return testdrv::lib::Result(Entry::SetConfig);
}

#ifndef TESTDRV_NO_GETCONFIG
#if TESTDRV_KIND == 5
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(GetConfig)(int32_t handle, int32_t* speed, int32_t* timeout,
                                                 int32_t* fourth, int32_t* parity) {
    if (parity)
        *parity = 0;
#else
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(GetConfig)(int32_t handle, int32_t* speed, int32_t* timeout,
                                                 int32_t* fourth) {
#endif
    Call c = NewCall(Entry::GetConfig);
    c.handle = handle;
    testdrv::lib::Record(c);
    if (speed)
        *speed = 9600;
    if (timeout)
        *timeout = 500;
    if (fourth)
        *fourth = 2;
    return testdrv::lib::Result(Entry::GetConfig);
}
#endif

#if TESTDRV_KIND == 5
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(Send)(int32_t handle, const int32_t* request, int32_t requestCells,
                                            int32_t* reply, int32_t* count, int32_t* status) {
    Call c = NewCall(Entry::Send);
    c.handle = handle;
    c.args = {requestCells};
    if (request)
        c.request.assign(request, request + std::clamp(requestCells, 0, KDRV_MODBUS_REQUEST_CELLS));
    testdrv::lib::Record(c);
    const testdrv::SendReply r = testdrv::lib::Answer(c);
    if (reply)
        std::copy_n(r.cells.begin(), std::min<size_t>(r.cells.size(), KDRV_BUFFER_CELLS), reply);
    if (count)
        *count = static_cast<int32_t>(r.cells.size());
    if (status)
        *status = r.status;
    return r.result;
}
#else
KDRV_EXPORT int32_t KDRV_CALL TD_NAME(Send)(int32_t handle, const int32_t* request, int32_t* reply,
                                            int32_t* firstByte, int32_t* status) {
    Call c = NewCall(Entry::Send);
    c.handle = handle;
    if (request)
        c.request.assign(request, request + KDRV_QUILINK_REQUEST_CELLS);
    testdrv::lib::Record(c);
    const testdrv::SendReply r = testdrv::lib::Answer(c);
    if (reply)
        std::copy_n(r.cells.begin(), std::min<size_t>(r.cells.size(), KDRV_BUFFER_CELLS), reply);
    if (firstByte)
        *firstByte = r.firstByte;
    if (status)
        *status = r.status;
    return r.result;
}
#endif

KDRV_EXPORT int32_t KDRV_CALL TD_NAME(Done)(int32_t* handle) {
    Call c = NewCall(Entry::Done);
    TakeHandle(c, handle);
    testdrv::lib::Record(c);
    if (handle)
        *handle = testdrv::lib::DoneHandle();
    return testdrv::lib::Result(Entry::Done);
}

KDRV_EXPORT int32_t KDRV_CALL TD_NAME(Error)(int32_t code, int32_t* text) {
    Call c = NewCall(Entry::Error);
    c.args = {code};
    testdrv::lib::Record(c);
    if (text) {
        const std::string bytes = testdrv::lib::ErrorText(TD_STR(TESTDRV_PREFIX), code);
        const size_t n = std::min<size_t>(bytes.size(), KDRV_BUFFER_CELLS - 1);
        for (size_t i = 0; i < n; ++i)
            text[i] = static_cast<unsigned char>(bytes[i]);
        text[n] = 0;
    }
    return testdrv::lib::Result(Entry::Error);
}

} // extern "C"
