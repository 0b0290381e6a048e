// Binding of the driver library of the chosen interface kind, and the exchange of one module
// command through it. A binding holds one library at a time; the windows and trivexctl share the
// program's default binding through the free functions, a gateway holds one binding per line.
#pragma once

#include "data/Dekl.h"
#include "qxproto/QxModule.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

// Module command codes, by the names the program uses; the module defines them.
inline constexpr uint8_t ReadItem = qxproto::CmdReadItem;
inline constexpr uint8_t WriteItem = qxproto::CmdWriteItem;
inline constexpr uint8_t ReadStatus = qxproto::CmdReadStatus;
inline constexpr uint8_t ClearStatus = qxproto::CmdClearStatus;
inline constexpr uint8_t ReadRegister = qxproto::CmdReadRegister;
inline constexpr uint8_t WriteRegister = qxproto::CmdWriteRegister;
inline constexpr uint8_t ReadIdentification = qxproto::CmdReadIdentification;

inline constexpr int32_t kDriverBadCall = 10; // a number that names no kind, or the entry point is not bound
inline constexpr int32_t kDriverNotLoaded = 100;  // + kind
inline constexpr int32_t kDriverIncomplete = 110; // + kind

// One module command's reply: D1..D5, zero after a failed exchange.
struct ExchangeResult {
    uint8_t status = 0;
    std::array<uint8_t, 5> d{};
    bool ok() const { return status == 0; }
};

// One loaded driver library and its entry points. Init binds the library of a kind; every later
// call speaks to that kind. One thread uses a binding at a time; different bindings may be used
// from different threads at once.
class DriverBinding {
  public:
    DriverBinding();
    // Releases a library still bound; the driver's _Done is not called.
    ~DriverBinding();
    DriverBinding(const DriverBinding&) = delete;
    DriverBinding& operator=(const DriverBinding&) = delete;

    int32_t Init(uint8_t kind, uint32_t& handle, TDriverParams params);
    // The kind of the last Init, whether its library could be bound or not.
    uint8_t Kind() const { return kind_; }
    int32_t SetConfig(uint32_t handle, int32_t speed, int32_t timeout, int32_t fourth, int32_t parity);
    int32_t Done(uint32_t& handle);
    // The text of a library's code or of the program's own codes, in UTF-8; empty when the library
    // has none to give.
    std::string ErrorText(int32_t code);
    // The same in the drivers' cell form (Windows-1250); the library's result.
    int32_t ErrorText(int32_t code, TCellArray& text);
    int32_t Send(uint32_t handle, const TCellArray& request, TCellArray& reply, int32_t& firstByte,
                 int32_t& status);
    // One module command with data bytes D1..D5. A handle of 0 sends nothing and gives the data back
    // with status 0. reply, when given, receives the reply cells the library wrote.
    ExchangeResult Command(uint32_t handle, uint8_t address, uint8_t command, uint8_t parameter,
                           const std::array<uint8_t, 5>& data = {}, TCellArray* reply = nullptr);

  private:
    // One slot per entry point and argument form: a call in the wrong form finds its slot empty.
    struct Slots {
        KdrvVersionFn version = nullptr;
        KdrvInitValueFn initValue = nullptr;   // kinds 0, 1, 5
        KdrvInitHandleFn initHandle = nullptr; // kinds 2, 3
        KdrvInitBlockFn initBlock = nullptr;   // kinds 4, 6
        KdrvSetConfigFn setConfig = nullptr;
        KdrvSetConfigParityFn setConfigModbus = nullptr;
        KdrvGetConfigFn getConfig = nullptr;
        KdrvGetConfigParityFn getConfigModbus = nullptr;
        KdrvSendFn send = nullptr;
        KdrvSendModbusFn sendModbus = nullptr;
        KdrvDoneFn done = nullptr;
        KdrvErrorFn error = nullptr;
    };

    void Release();
    bool BindEntryPoints(uint8_t kind);
    template <typename Fn> Fn Lookup(const char* prefix, const char* suffix) const;

    void* library_ = nullptr;
    Slots slots_;
    uint8_t kind_ = 0;
};

// The binding the free functions below use: the program's one connection. They take the kind on
// every call, as the windows hold it; a kind that names none, or one of another protocol than the
// bound library, gets kDriverBadCall.
DriverBinding& DefaultBinding();

int32_t DriverInit(uint8_t kind, uint32_t& handle, TDriverParams params);
int32_t DriverSetConfig(uint8_t kind, uint32_t handle, int32_t speed, int32_t timeout, int32_t fourth,
                        int32_t parity);
int32_t DriverDone(uint8_t kind, uint32_t& handle);
int32_t DriverErrorText(uint8_t kind, int32_t code, TCellArray& text);

int32_t DriverSend(uint8_t kind, uint32_t handle, const TCellArray& request, TCellArray& reply,
                   int32_t& firstByte, int32_t& status);
void ModuleCommand(uint8_t kind, uint32_t handle, uint8_t address, uint8_t command, uint8_t parameter,
                   uint8_t& d1, uint8_t& d2, uint8_t& d3, uint8_t& d4, uint8_t& d5, uint8_t& status,
                   TCellArray& reply);

// The folder that driver libraries are loaded from first, for every binding: the executable's
// folder unless a test names another one. Set before threads start. The working folder is never
// searched.
void DriverSetLibraryFolder(const std::filesystem::path& folder);
