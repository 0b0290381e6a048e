// Small text helpers for the line-based files that the program and its libraries read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Space, tab and the other blanks that a hand-edited line may carry, CR included (a CR-LF file
// read line by line at '\n').
bool IsBlank(char c);

// Without the blanks at both edges.
std::string_view Trim(std::string_view s);

// Without the spaces and tabs at both edges: what an operator may type around a number.
std::string_view TrimSpaceAndTab(std::string_view s);

// The one integer notation of the settings files, the gateway's configuration and typed numbers:
// decimal with an optional sign, or hexadecimal after "0x", "0X" or "$"; spaces and tabs around it
// are allowed. False for anything else, including a number outside the signed 32-bit range
// (hexadecimal up to 8 digits wraps into it).
bool ParseInt32(std::string_view text, int32_t& value);
// A number in that notation from lowest to highest.
std::optional<int32_t> IntegerIn(std::string_view text, int32_t lowest, int32_t highest);

// ASCII letters without regard to case; every other byte must match exactly.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b);

// ASCII letters in lower case; every other byte as it is.
std::string AsciiLower(std::string_view s);

// A count with its noun in the Czech form for that number: one for 1, few for 2 to 4, many for 0
// and 5 on (and for negative counts), e.g. CzechCount(3, "linka", "linky", "linek") == "3 linky".
std::string CzechCount(long long count, std::string_view one, std::string_view few, std::string_view many);

} // namespace platform
