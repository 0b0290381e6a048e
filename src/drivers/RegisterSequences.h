// The module settings sequences: reading a set of configuration registers into a configuration
// image, writing them with a read-back of every register, and the restart. The settings windows run
// them with a host that repaints their status bar and lets window messages run; a terminal host or
// a test host runs the same code without a window.
#pragma once

#include "data/Dekl.h"
#include "drivers/Sequence.h"

#include <array>
#include <cstdint>
#include <string>

// One configuration register and the byte of the image that mirrors it.
struct RegisterField {
    uint8_t reg;
    uint8_t& (*field)(TModuleConfig& image);
};

// Registers visited in this order. A sequence lets messages run after each register but the last,
// and the write also between a write and its read-back; the read then pauses 1 ms.
struct RegisterSet {
    std::array<RegisterField, 4> fields;
    bool messagesAfterLast; // let messages run after the last register as well
    bool writePauses;       // the write, too, pauses 1 ms wherever it lets messages run
};

// 63 CfgAddress, 62 CfgSpeedCode, 60 CfgParity, 59 CfgProtocol.
extern const RegisterSet kCommRegisters;
// 33, 36, 39, 42: CfgDinNegation[0..3].
extern const RegisterSet kDinNegationRegisters;

// Reads the registers of the set into the image, field by field: a read that fails keeps the
// fields read before it. The record's handle belongs to binding (null: the default binding), here
// and in the sequences below.
SequenceOutcome ReadRegisters(const TData& data, const RegisterSet& set, TModuleConfig& image,
                              SequenceHost& host, DriverBinding* binding = nullptr);
// Writes the fields of the image into the registers of the set, each followed by a read-back.
// Works on its own copy of the image, so that changes to the caller's image meanwhile do not reach
// the module halfway through.
SequenceOutcome WriteRegisters(const TData& data, const RegisterSet& set, TModuleConfig image,
                               SequenceHost& host, DriverBinding* binding = nullptr);

inline SequenceOutcome ReadCommSettings(const TData& data, TModuleConfig& image, SequenceHost& host,
                                        DriverBinding* binding = nullptr) {
    return ReadRegisters(data, kCommRegisters, image, host, binding);
}
inline SequenceOutcome WriteCommSettings(const TData& data, const TModuleConfig& image, SequenceHost& host,
                                         DriverBinding* binding = nullptr) {
    return WriteRegisters(data, kCommRegisters, image, host, binding);
}
inline SequenceOutcome ReadDinNegation(const TData& data, TModuleConfig& image, SequenceHost& host,
                                       DriverBinding* binding = nullptr) {
    return ReadRegisters(data, kDinNegationRegisters, image, host, binding);
}
inline SequenceOutcome WriteDinNegation(const TData& data, const TModuleConfig& image, SequenceHost& host,
                                        DriverBinding* binding = nullptr) {
    return WriteRegisters(data, kDinNegationRegisters, image, host, binding);
}

struct RestartResult {
    SequenceOutcome outcome; // Done, Failed or NotConnected
    std::string text;        // the status text to show
};
// Sends the restart request (WriteItem, item 255, the restart pattern). The module takes its
// stored communication settings into force; the record's connection stays as it is.
RestartResult RestartModule(const TData& data, DriverBinding* binding = nullptr);
