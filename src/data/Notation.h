// How an operator writes a speed, a parity, an interface kind, yes or no and an ISA base address:
// one reading for trivexctl's options and for trivexd.ini. Numbers follow platform::ParseInt32.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// A speed in Bd ("9600", "9600 Bd") as its speed index; only the speeds a driver sets.
std::optional<int32_t> SpeedIndexOf(std::string_view text);
// sudá/suda/even 0, lichá/licha/odd 1, žádná/zadna/none 2.
std::optional<int32_t> ParityIndexOf(std::string_view text);
// The kind's name (data/InterfaceKind.h) or its number 0 to 6.
std::optional<uint8_t> KindOf(std::string_view text);
// 1/yes/true/on/ano or 0/no/false/off/ne.
std::optional<bool> YesNoOf(std::string_view text);
// Hexadecimal, up to four digits, with "0x" before or "h" after them, or neither ("300h", "0x300").
std::optional<uint16_t> IsaBaseOf(std::string_view text);
