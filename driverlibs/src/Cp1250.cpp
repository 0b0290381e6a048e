/*
 * Converts UTF-8 to Windows-1250 for ASCII and the Czech letters. Utf8ToCp1250 decodes one
 * sequence at a time and Encode maps the code point to its byte; malformed input and unmapped
 * characters both give '?'.
 */
#include "Cp1250.h"

#include <cstdint>

namespace kdrv {

namespace {

struct Letter {
    char32_t code;
    unsigned char byte;
};

// Czech letters only: the texts in Codes.cpp need no more.
constexpr Letter kLetters[] = {
    {U'á', 0xE1}, {U'č', 0xE8}, {U'ď', 0xEF}, {U'é', 0xE9}, {U'ě', 0xEC}, {U'í', 0xED},
    {U'ň', 0xF2}, {U'ó', 0xF3}, {U'ř', 0xF8}, {U'š', 0x9A}, {U'ť', 0x9D}, {U'ú', 0xFA},
    {U'ů', 0xF9}, {U'ý', 0xFD}, {U'ž', 0x9E}, {U'Á', 0xC1}, {U'Č', 0xC8}, {U'Ď', 0xCF},
    {U'É', 0xC9}, {U'Ě', 0xCC}, {U'Í', 0xCD}, {U'Ň', 0xD2}, {U'Ó', 0xD3}, {U'Ř', 0xD8},
    {U'Š', 0x8A}, {U'Ť', 0x8D}, {U'Ú', 0xDA}, {U'Ů', 0xD9}, {U'Ý', 0xDD}, {U'Ž', 0x8E},
};

unsigned char Encode(char32_t c) {
    if (c < 0x80) {
        return static_cast<unsigned char>(c);
    }
    for (const Letter& l : kLetters) {
        if (l.code == c) {
            return l.byte;
        }
    }
    return '?';
}

} // namespace

std::string Utf8ToCp1250(std::string_view utf8) {
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        size_t len = lead < 0x80           ? 1
                     : (lead >> 5) == 0x6  ? 2
                     : (lead >> 4) == 0xE  ? 3
                     : (lead >> 3) == 0x1E ? 4
                                           : 0;
        // Catches a stray continuation byte and a sequence cut off by the end of the input, so the
        // loop below cannot read past it.
        if (len == 0 || i + len > utf8.size()) {
            out += '?';
            ++i;
            continue;
        }
        // The mask strips the length bits: for C4 8D it is 0x1F, leaving 4, and the loop makes
        // 0x10D, 'č'.
        char32_t c = len == 1 ? lead : lead & (0x7F >> len);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            ok = ok && (b & 0xC0) == 0x80;
            c = (c << 6) | (b & 0x3F);
        }
        out += ok ? Encode(c) : '?';
        // Skips only the lead byte after a bad sequence, so C4 41 gives "?A" and keeps the 'A'.
        i += ok ? len : 1;
    }
    return out;
}

} // namespace kdrv
