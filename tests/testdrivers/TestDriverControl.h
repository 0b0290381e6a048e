// Script and call log shared by the scriptable test driver libraries (libKSER410.so ... in
// TRIVEX_TESTDRIVER_DIR) and the tests that load them. Link the target `testdrv_control` and add
// `add_dependencies(<test> testdrivers)`; then point the driver binding at the libraries with
// DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR).
//
// Typical use:
//     testdrv::Reset();                                  // before every test
//     testdrv::SetResult(testdrv::Entry::Init, 5);       // _Init fails with 5
//     testdrv::SetErrorText(5, "port nenalezen");        // Windows-1250 bytes
//     testdrv::QueueSendReply(testdrv::QuilinkReply(0, {'Q', 'X', '-', '7'}));
//     ... exercise the program ...
//     for (const testdrv::Call& c : testdrv::Calls(testdrv::Entry::Send)) ...
//
// Behaviour of every test library while nothing else is scripted:
//   _Version   writes 0x0101 into *version, returns 0
//   _Init      writes the init handle (default 0x5A5A) into *handle, returns 0
//   _SetConfig returns 0;   _GetConfig writes 9600, 500, 2 (and parity 0) and returns 0
//   _Send      returns 0, status 0, first byte 0, writes no reply cell
//   _Done      writes the done handle (default 0) into *handle, returns 0
//   _Error     writes "<PREFIX> chyba <code>" (ASCII) from cell 0 on, then a 0 cell, returns 0
// The seven libraries share one script: it applies to whichever library is called. The call log
// tells them apart by prefix and kind, and also records when a library is loaded and unloaded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testdrv {

enum class Entry {
    Version,
    Init,
    SetConfig,
    GetConfig,
    Send,
    Done,
    Error,
    Load,   // the library was mapped into the process (not an entry point)
    Unload, // the library was unmapped: the binding released it
};

struct Call {
    std::string prefix; // "KSER410", "KMSER410", ...
    int kind = -1;      // 0..6
    Entry entry = Entry::Version;
    // The handle: the value argument of _SetConfig/_GetConfig/_Send, or what *handle held on entry
    // to _Init/_Done (handleNull when the pointer was null).
    int32_t handle = 0;
    bool handleNull = false;
    // Scalar arguments after the handle, in order:
    //   _Init value form: {value};  _SetConfig: {speed, timeout, fourth} (+ parity for KMSER410)
    //   _Send Modbus form: {requestCells};  _Error: {code}
    std::vector<int32_t> args;
    // _Send: the request cells as received (8 cells, or for Modbus min(requestCells, 12) cells).
    std::vector<int32_t> request;
    // _Init block form: the 16 cells and the text ipText pointed at (ipTextNull when it was null).
    bool hasBlock = false;
    std::array<int32_t, 16> block{};
    std::string ipText;
    bool ipTextNull = false;
    // 32-bit builds only: the text that cell 0 points at, read the way a library of the 32-bit form
    // reads it (empty when cell 0 is 0).
    std::string cell0Text;
};

// What a _Send call answers.
struct SendReply {
    int32_t result = 0;    // return value of _Send
    int32_t status = 0;    // written to the status output
    int32_t firstByte = 0; // Quilink-2 only: written to the first-byte output
    // Quilink-2: written to the caller's reply cells 0, 1, ...
    // Modbus: written to the work reply area cells 0, 1, ... (cells 2/3 count, 7 first byte, 8.. data)
    std::vector<int32_t> cells;
};

// A successful Quilink-2 reply: first byte, then the reply cells (D2..D5 are cells 0..3).
SendReply QuilinkReply(int32_t firstByte, std::vector<int32_t> cells);
// A successful Modbus work reply: cells {0, 69, n/256, n%256, 0, 0, 0, firstByte, data...} with
// n = data.size() unless count is given (count may be anything, e.g. above 1016 or negative:
// cells 2 and 3 are then count / 256 and count % 256, so that cell 2 × 256 + cell 3 == count).
SendReply ModbusReply(int32_t firstByte, std::vector<int32_t> data);
SendReply ModbusReply(int32_t firstByte, std::vector<int32_t> data, int32_t count);
// A failed exchange: _Send returns result and reports status.
SendReply FailedReply(int32_t result, int32_t status);

// Forgets the whole script and the call log; the libraries behave as listed above again.
void Reset();

// Return value of an entry point. For Entry::Send this sets the result of the default reply.
void SetResult(Entry entry, int32_t result);
// What _Init writes into *handle (also when it returns an error).
void SetInitHandle(int32_t handle);
// What _Done writes into *handle.
void SetDoneHandle(int32_t handle);
// _Error text for one code, as Windows-1250 bytes (convert with platform::Utf8ToCp1250 if needed).
void SetErrorText(int32_t code, const std::string& cp1250);

// _Send answers, first match wins: the handler if set, else the next queued reply (each used once),
// else the default reply.
void SetSendReply(const SendReply& reply);
void QueueSendReply(const SendReply& reply);
using SendHandler = std::function<SendReply(const Call& call)>;
void SetSendHandler(SendHandler handler); // pass {} to remove

// The call log, oldest first; with an entry, only the calls of that entry point.
std::vector<Call> Calls();
std::vector<Call> Calls(Entry entry);
void ClearCalls();

// Used by the test libraries themselves; tests do not call these.
namespace lib {
void Record(const Call& call);
int32_t Result(Entry entry);
int32_t InitHandle();
int32_t DoneHandle();
std::string ErrorText(const std::string& prefix, int32_t code);
SendReply Answer(const Call& call);
} // namespace lib

} // namespace testdrv
