// The Windows-1250 codec: every byte string survives decoding and encoding again (the five bytes
// that the code page leaves undefined come back as '?'); decoding gives well-formed UTF-8; encoding
// is stable under a second round.
// Input: a mode byte, then the bytes (Windows-1250 or UTF-8 by the mode).
#include "FuzzCheck.h"
#include "platform/Codepage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool Undefined(uint8_t b) {
    return b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF); counts the
// characters.
bool WellFormed(std::string_view s, std::size_t& characters) {
    characters = 0;
    for (std::size_t i = 0; i < s.size(); ++characters) {
        const auto b = static_cast<uint8_t>(s[i]);
        std::size_t len;
        char32_t cp;
        char32_t min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (s.size() - i < len) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

void FromCp1250(std::string_view bytes) {
    const std::string utf8 = platform::Cp1250ToUtf8(bytes);
    std::size_t characters = 0;
    FUZZ_CHECK(WellFormed(utf8, characters));
    FUZZ_CHECK(characters == bytes.size());
    const std::string back = platform::Utf8ToCp1250(utf8);
    FUZZ_CHECK(back.size() == bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        FUZZ_CHECK(back[i] == (Undefined(b) ? '?' : bytes[i]));
    }
}

void FromUtf8(std::string_view text) {
    const std::string bytes = platform::Utf8ToCp1250(text);
    FUZZ_CHECK(bytes.size() <= text.size());
    for (char c : bytes) {
        FUZZ_CHECK(!Undefined(static_cast<uint8_t>(c)));
    }
    const std::string utf8 = platform::Cp1250ToUtf8(bytes);
    FUZZ_CHECK(platform::Utf8ToCp1250(utf8) == bytes);
    std::size_t characters = 0;
    if (WellFormed(text, characters)) {
        // One byte a character; a character that the code page has comes back as it was.
        FUZZ_CHECK(bytes.size() == characters);
        FUZZ_CHECK(bytes.find('?') != std::string::npos || utf8 == text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) != 0) {
        FromCp1250(rest);
    } else {
        FromUtf8(rest);
    }
    return 0;
}
