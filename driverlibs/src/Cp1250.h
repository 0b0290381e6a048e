// The few Windows-1250 letters that the library texts use; the libraries do not link the program's codec.
#pragma once

#include <string>
#include <string_view>

namespace kdrv {

// ASCII passes through; a character outside the local table becomes '?'.
std::string Utf8ToCp1250(std::string_view utf8);

} // namespace kdrv
