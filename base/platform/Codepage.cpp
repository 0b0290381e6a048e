/*
 * Converts text between UTF-8 and Windows-1250 and judges whether a run of bytes is UTF-8. Both
 * conversions pass through single code points: Utf8ToCp1250 decodes a sequence and searches
 * kUpperHalf for the result, while Cp1250ToUtf8 indexes the same table by byte and encodes what it
 * finds. Bytes below 0x80 mean the same in both encodings and bypass the table. IsPlainlyUtf8 has
 * its own validity check and gives up at the first wrong byte, where the conversion writes '?' and
 * goes on.
 */
#include "platform/Codepage.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

// Code points of the bytes 0x80..0xFF. The five bytes that Windows-1250 leaves undefined
// (0x81, 0x83, 0x88, 0x90, 0x98) decode to U+FFFD, so that a broken byte stays visible as such
// instead of passing for a real question mark; encoding U+FFFD gives '?' like any other
// character outside the code page.
constexpr char32_t kUndefined = 0xFFFD;
// Entry i belongs to byte 0x80 + i, so the order is the mapping: 0x0160 at index 10 is byte 0x8A.
// Encoding searches the same table from value to index, so an edit here changes both directions.
constexpr std::array<char32_t, 128> kUpperHalf = {
    0x20AC,     kUndefined, 0x201A, kUndefined, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    kUndefined, 0x2030,     0x0160, 0x2039,     0x015A, 0x0164, 0x017D, 0x0179, // 88
    kUndefined, 0x2018,     0x2019, 0x201C,     0x201D, 0x2022, 0x2013, 0x2014, // 90
    kUndefined, 0x2122,     0x0161, 0x203A,     0x015B, 0x0165, 0x017E, 0x017A, // 98
    0x00A0,     0x02C7,     0x02D8, 0x0141,     0x00A4, 0x0104, 0x00A6, 0x00A7, // A0
    0x00A8,     0x00A9,     0x015E, 0x00AB,     0x00AC, 0x00AD, 0x00AE, 0x017B, // A8
    0x00B0,     0x00B1,     0x02DB, 0x0142,     0x00B4, 0x00B5, 0x00B6, 0x00B7, // B0
    0x00B8,     0x0105,     0x015F, 0x00BB,     0x013D, 0x02DD, 0x013E, 0x017C, // B8
    0x0154,     0x00C1,     0x00C2, 0x0102,     0x00C4, 0x0139, 0x0106, 0x00C7, // C0
    0x010C,     0x00C9,     0x0118, 0x00CB,     0x011A, 0x00CD, 0x00CE, 0x010E, // C8
    0x0110,     0x0143,     0x0147, 0x00D3,     0x00D4, 0x0150, 0x00D6, 0x00D7, // D0
    0x0158,     0x016E,     0x00DA, 0x0170,     0x00DC, 0x00DD, 0x0162, 0x00DF, // D8
    0x0155,     0x00E1,     0x00E2, 0x0103,     0x00E4, 0x013A, 0x0107, 0x00E7, // E0
    0x010D,     0x00E9,     0x0119, 0x00EB,     0x011B, 0x00ED, 0x00EE, 0x010F, // E8
    0x0111,     0x0144,     0x0148, 0x00F3,     0x00F4, 0x0151, 0x00F6, 0x00F7, // F0
    0x0159,     0x016F,     0x00FA, 0x0171,     0x00FC, 0x00FD, 0x0163, 0x02D9, // F8
};

char EncodeCodePoint(char32_t cp) {
    if (cp < 0x80) {
        return static_cast<char>(cp);
    }
    // Without this test the search would stop at index 1, the first kUndefined entry, and return
    // byte 0x81 for U+FFFD.
    if (cp != kUndefined) {
        for (std::size_t i = 0; i < kUpperHalf.size(); ++i) {
            if (kUpperHalf[i] == cp) {
                return static_cast<char>(0x80 + i);
            }
        }
    }
    return '?';
}

// Three bytes are the longest form written, enough up to U+FFFF, and no entry of kUpperHalf lies
// above that. U+0159 gives 0xC0 | 5 and 0x80 | 0x19, the bytes C5 99.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one well-formed UTF-8 sequence at pos; 0 when the bytes there are not one (overlong
// forms, surrogates and values above U+10FFFF included).
std::size_t DecodeUtf8(std::string_view s, std::size_t pos, char32_t& cp) {
    // pos must lie inside s. When 0 is returned, cp may hold a partial value, so the length has to
    // be tested first.
    const auto b0 = static_cast<uint8_t>(s[pos]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() - pos < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<uint8_t>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // min is the smallest value that needs len bytes: C1 81 decodes to 0x41, which is below 0x80,
    // and is refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

} // namespace

std::string Utf8ToCp1250(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        const std::size_t len = DecodeUtf8(utf8, pos, cp);
        if (len == 0) {
            out += '?';
            // Skips one byte, not the length the lead byte announced, so a good character right
            // behind a broken one survives. A cut-off E2 82 at the end becomes two question marks.
            ++pos;
        } else {
            out += EncodeCodePoint(cp);
            pos += len;
        }
    }
    return out;
}

std::string Cp1250ToUtf8(std::string_view cp1250) {
    std::string out;
    // An estimate, not a limit: the euro sign takes three bytes, and the string grows when needed.
    out.reserve(cp1250.size() * 2);
    for (char c : cp1250) {
        const auto b = static_cast<uint8_t>(c);
        AppendUtf8(out, b < 0x80 ? char32_t{b} : kUpperHalf[b - 0x80]);
    }
    return out;
}

bool IsPlainlyUtf8(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        return true;
    }
    bool multiByte = false;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Shortest forms only, no surrogates, nothing above U+10FFFF (RFC 3629).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        // C0 and C1 could only begin overlong forms, and 80..BF are continuation bytes, so none of
        // them may lead.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // The lead byte narrows the range of the second byte alone: E0 9F BF would be U+07FF,
            // which fits in two bytes, and ED A0 80 would be the surrogate U+D800.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + length > bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        multiByte = true;
        i += length;
    }
    // Still false for empty or pure ASCII input, which passes the loop without a multi-byte
    // sequence.
    return multiByte;
}

} // namespace platform
