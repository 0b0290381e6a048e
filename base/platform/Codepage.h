// Windows-1250 at the byte boundaries (settings file, driver text cells); UTF-8 everywhere else.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A character that Windows-1250 lacks becomes '?'; malformed UTF-8 too, byte by byte.
std::string Utf8ToCp1250(std::string_view utf8);
std::string Cp1250ToUtf8(std::string_view cp1250);

// How a file of ours that may come from either kind of editor is judged: UTF-8 when it starts
// with the byte-order mark, or when it is valid UTF-8 holding at least one multi-byte sequence;
// Windows-1250 otherwise. Czech text in Windows-1250 is almost never valid UTF-8 (a letter byte
// above 0x7F would have to be followed by the right continuation bytes), and pure ASCII reads the
// same either way.
bool IsPlainlyUtf8(std::string_view bytes);

} // namespace platform
