// What the register sequences and the monitor exchanges share: the connection test, one exchange
// with the module, the text of a status byte, and the host that drives a sequence. A window, the
// command-line tool and the tests are hosts; the sequences themselves know nothing of Qt.
#pragma once

#include "data/Dekl.h"
#include "drivers/Module.h"

#include <cstdint>
#include <string>

inline constexpr const char* kNotConnectedText = " Připojení k modulu není inicializováno.";

// The record exists, its connection is open and it holds a driver handle.
bool ConnectionOpen(const TData* data);

// The module one sequence talks to. Taken from the record when the sequence starts, so that a
// change of the record meanwhile does not redirect the rest of it. binding: the one that holds the
// record's handle (null: the default binding).
ModuleLink TargetOf(const TData& data);
ModuleLink TargetOf(const TData& data, uint8_t address, DriverBinding* binding = nullptr);

// The driver's text for a status or result code, 0 included (DriverErrorText, BufferToText).
std::string DriverStatusText(uint8_t kind, int32_t status);

// How a sequence ended: a register sequence, or one tick of the counter monitor.
enum class SequenceOutcome {
    Done,         // every exchange went through: registers read, or written and verified, or all
                  // counters read; the closing text (a tick: the driver's text for 0) was shown
    Failed,       // an exchange failed or a read-back differed; its text was shown and the rest skipped
    Stopped,      // the host asked to stop; nothing further was sent and no text followed
    NotConnected, // no open connection: nothing was sent; a tick shows the connection text
};

class SequenceHost {
  public:
    virtual ~SequenceHost() = default;
    // Shows a status text at once: a window repaints its status bar before returning.
    virtual void ShowStatus(const std::string& text) = 0;
    // Lets pending window messages run between two exchanges. False once the sequence must stop
    // (its window is closing, the operator interrupted the command line): nothing further is sent.
    virtual bool LetMessagesRun() = 0;
};
