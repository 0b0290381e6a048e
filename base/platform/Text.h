// Small text helpers for the line-based files that the program and its libraries read.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Space, tab and the other blanks that a hand-edited line may carry, CR included (a CR-LF file
// read line by line at '\n').
bool IsBlank(char c);

// Without the blanks at both edges.
std::string_view Trim(std::string_view s);

// ASCII letters without regard to case; every other byte must match exactly.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b);

// ASCII letters in lower case; every other byte as it is.
std::string AsciiLower(std::string_view s);

} // namespace platform
