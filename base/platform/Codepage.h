// Windows-1250 at the byte boundaries (settings file, driver text cells); UTF-8 everywhere else.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A character that Windows-1250 lacks becomes '?'; malformed UTF-8 too, byte by byte.
std::string Utf8ToCp1250(std::string_view utf8);
std::string Cp1250ToUtf8(std::string_view cp1250);

} // namespace platform
