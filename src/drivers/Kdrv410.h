// Binding of the driver library of the chosen interface kind, and the exchange of one module
// command through it. One library at a time, process-wide.
#pragma once

#include "data/Dekl.h"
#include "qxproto/QxModule.h"

#include <cstdint>
#include <filesystem>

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

// The folder that driver libraries are loaded from first: the executable's folder unless a test
// names another one. The working folder is never searched.
void DriverSetLibraryFolder(const std::filesystem::path& folder);
