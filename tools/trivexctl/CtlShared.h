// What the subcommands share: the Ctrl+C flag, the terminal as a sequence host, the connection from
// trivex.ini and the options, and the names of protocols and parities in texts and JSON.
#pragma once

#include "CtlArgs.h"

#include "data/Dekl.h"
#include "drivers/Connection.h"
#include "drivers/Sequence.h"

#include <iosfwd>
#include <string>

namespace ctl {

// Set from the SIGINT handler; every host asks it between two exchanges.
void RequestInterrupt();
bool Interrupted();

// A terminal as the host of a sequence: texts go to standard error only when asked for, and
// Ctrl+C stops a sequence before its next exchange.
class TerminalHost : public SequenceHost {
  public:
    explicit TerminalHost(std::ostream* progress = nullptr) : progress_(progress) {}
    void ShowStatus(const std::string& text) override;
    bool LetMessagesRun() override { return !Interrupted(); }
    const std::string& LastStatus() const { return last_; }

  private:
    std::ostream* progress_;
    std::string last_;
};

// The record and the choice of the connection: trivex.ini (or --ini), then the options.
// False with a text when --ini names a file that cannot be read (or a folder). A settings file that
// the program would not understand (UTF-8, or none of its sections) is named on warn.
bool PrepareConnection(const ConnectionOptions& options, TData& data, ConnectionChoice& choice,
                       std::string& error, std::ostream& warn);

// What is wrong with the bytes of a settings file as the program reads it, "" when nothing.
std::string SettingsFileProblem(const std::string& bytes);

// What a connection attempt tried, for the operator who must find why it failed: the interface and
// its port, device or address, the module address, speed, protocol (and parity under Modbus RTU).
// A scan, which tries every address, leaves the address out.
std::string TriedText(const ConnectionChoice& choice, bool withAddress = true);

// Opens the connection as the connection dialog does; prints its failure text and what was tried.
// An exit code.
int Connect(TData& data, const ConnectionChoice& choice, std::ostream& err);

// Names used in texts and JSON.
std::string ProtocolName(uint8_t protocol);  // "Quilink-2", "Modbus RTU"
std::string ProtocolKey(uint8_t protocol);   // "quilink", "modbus"
std::string ParityName(int32_t parityIndex); // "sudá", "lichá", "žádná"
std::string ParityKey(int32_t parityIndex);  // "even", "odd", "none"

} // namespace ctl
