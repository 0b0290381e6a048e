// A link to one module: the binding that holds the line, the driver's handle and the module's
// address, and every exchange the program has with a module in plain values. The windows,
// trivexctl and the gateway's poller all talk to modules through it; the windows keep only their
// progress texts and their status panel on top, through the step callbacks.
#pragma once

#include "drivers/Kdrv410.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// One 32-bit word read from the module (or the status of a command that returns none).
struct WordRead {
    uint8_t status = 0;
    uint32_t value = 0; // D2 least significant .. D5; 0 after a failure
    std::string text;   // the driver's text for the status, 0 included, once Described
    bool ok() const { return status == 0; }
};

// How a run over a list of registers ended.
enum class RegisterEnd {
    Done,     // every register read, or written and read back equal
    Failed,   // an exchange failed: status says which
    Mismatch, // a read-back differed from what was written
    Stopped,  // the step callback asked to stop; nothing further was sent
};

struct RegisterRun {
    RegisterEnd end = RegisterEnd::Done;
    uint8_t status = 0;
    std::size_t done = 0;        // registers completed: read, or written and verified
    std::vector<uint8_t> values; // read (or read back) values of the completed registers
    bool ok() const { return end == RegisterEnd::Done; }
};

struct RegisterWrite {
    uint8_t reg;
    uint8_t value;
};

// Where a register run stands when it calls its step callback: after the write of register i (before
// its read-back), and after register i is complete (value: the value read or read back).
enum class RegisterStep { Written, Complete };
// False stops the run there.
using RegisterStepFn = std::function<bool(std::size_t i, RegisterStep step, uint8_t value)>;

class ModuleLink {
  public:
    ModuleLink() = default;
    // binding null: the default binding.
    ModuleLink(DriverBinding* binding, uint32_t handle, uint8_t address)
        : binding_(binding), handle_(handle), address_(address) {}

    DriverBinding& Binding() const { return binding_ ? *binding_ : DefaultBinding(); }
    uint32_t Handle() const { return handle_; }
    uint8_t Address() const { return address_; }

    ExchangeResult Exchange(uint8_t command, uint8_t parameter,
                            const std::array<uint8_t, 5>& data = {}) const;
    // The driver's text for a status or result code, 0 included.
    std::string Text(int32_t status) const { return Binding().ErrorText(status); }
    WordRead Described(WordRead w) const;

    // The three identification commands; each reply is handed to step when given. 0 and the name
    // ("QX-7146C v.1.03"), or the first non-zero status.
    uint8_t Identify(std::string& name, const std::function<void(const ExchangeResult&)>& step = {}) const;

    WordRead ReadInputs() const;  // item 64; bit k is DINk
    WordRead ReadStatus() const;  // command 100; bit k is status bit k
    WordRead ClearStatus() const; // command 101; value 0
    WordRead ReadRunMask() const; // bit n: CNTn runs
    WordRead ReadCounter(int n) const;
    WordRead WriteRunMask(uint32_t mask) const;
    WordRead ClearCounters(uint32_t mask) const;
    WordRead PresetCounter(int n, uint32_t value) const;
    // The restart request: the module takes its stored communication settings into force.
    WordRead Restart() const;

    // One register's value (the fourth reply byte).
    WordRead ReadRegister(uint8_t reg) const;
    // The registers in order; the first failure ends the run.
    RegisterRun ReadRegisters(std::span<const uint8_t> regs, const RegisterStepFn& step = {}) const;
    // Each register written and read back; the first failure or difference ends the run.
    RegisterRun WriteRegisters(std::span<const RegisterWrite> writes, const RegisterStepFn& step = {}) const;

  private:
    WordRead Word(uint8_t command, uint8_t parameter, const std::array<uint8_t, 5>& data = {}) const;

    DriverBinding* binding_ = nullptr;
    uint32_t handle_ = 0;
    uint8_t address_ = 0;
};

// A 32-item mask as data bytes D1..D5 of a write request: bit j of D(2+i) is item 8i+j, D1 = 0.
std::array<uint8_t, 5> MaskBytes(uint32_t mask);
