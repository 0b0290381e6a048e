// The exchanges of the three live monitors: the input word, the status register and its clear, and
// one tick of the counter monitor with its request flags. A window, the command-line tool and the
// tests drive the same code; only the host differs.
#pragma once

#include "drivers/Sequence.h"
#include "qxproto/QxModule.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int kCounterCount = qxproto::CounterCount;
inline constexpr const char* kPresetErrorText = " Chyba hodnoty přednastavení CNT";
// How long the preset error stays alone on the screen before the counters are read.
inline constexpr unsigned kPresetErrorPauseMs = 1000;

// The 32 digital inputs (item 64); bit k is DINk.
WordRead ReadInputWord(const ModuleLink& target);
// The status register (command 100); bit k is status bit k.
WordRead ReadStatusWord(const ModuleLink& target);
// Clears the status register (command 101); value stays 0.
WordRead ClearStatusWord(const ModuleLink& target);

// The counter preset as typed: a decimal number with an optional sign, or a hexadecimal one after
// "0x" / "0X" (optional sign before it), with blanks (spaces, tabs) around; it must fit a signed
// 64-bit integer. Gives its low 32 bits, or nothing when the text is not such a number.
std::optional<uint32_t> ParsePresetValue(std::string_view text);

// The state of one counter monitor between ticks. The host sets the requests, the selection, the
// caption state and the preset text; the tick serves and clears the requests.
struct CounterTick {
    std::array<bool, kCounterCount> CntRunning{};
    bool RunStateKnown = false;
    bool StartStopRequest = false;
    bool ClearRequest = false;
    bool PresetRequest = false;
    int Selected = 0;       // the counter the buttons act on, 0..31
    bool StopShown = false; // the Start/Stop control offers "Stop": the selected counter should run
    std::string PresetText = "0";

    // Toggles the Start/Stop offer and asks the next tick to apply it.
    void PressStartStop();
    // Selects counter n and offers what its known run state calls for.
    void Select(int n);
    uint32_t RunMask() const;
};

class CounterHost : public SequenceHost {
  public:
    // The tick changed StopShown (after reading the run mask, or undoing a start/stop that the
    // module did not take).
    virtual void ShowStartStop(bool stopShown) = 0;
    // CNTn has been read.
    virtual void ShowCounter(int n, uint32_t value) = 0;
    // True once the tick must send nothing further (the window is closing). Asked right after
    // each read, where no messages have run.
    virtual bool StopRequested() = 0;
    // The preset error pause; it lets no messages run.
    virtual void Pause(unsigned ms);
};

struct TickResult {
    SequenceOutcome outcome = SequenceOutcome::NotConnected;
    uint8_t status = 0; // of the failed exchange, or of the last read
    int read = 0;       // counters read: values[0..read) are valid
    std::array<uint32_t, kCounterCount> values{};
    // The monitor's timer goes on again after every outcome but a stop.
    bool RestartTimer() const { return outcome != SequenceOutcome::Stopped; }
};

// One tick: run-mask read (until one succeeded), start/stop, clear, preset, then CNT0..CNT31, each
// read preceded by LetMessagesRun. Texts go to host.ShowStatus. The record's handle belongs to
// binding (null: the default binding).
TickResult RunCounterTick(const TData* data, uint8_t address, CounterTick& tick, CounterHost& host,
                          DriverBinding* binding = nullptr);
