/*
 * Trims, parses and compares text byte by byte, with ASCII tests written out so that no locale can
 * change a result. The two trimming functions return views into the caller's text, which must
 * therefore outlive them. ParseInt32 does the number work and IntegerIn adds only a range to it.
 * Nothing here keeps state between calls.
 */
#include "platform/Text.h"

#include <limits>

namespace platform {

namespace {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// -1 marks a character that is no digit, since 0 is a valid result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view TrimSpaceAndTab(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// value is written only on success. A CR is not trimmed here, so "12\r" fails.
bool ParseInt32(std::string_view text, int32_t& value) {
    const std::string_view s = TrimSpaceAndTab(text);

    std::size_t digits = 0;
    if (s.starts_with("0x") || s.starts_with("0X")) {
        digits = 2;
    } else if (s.starts_with("$")) {
        digits = 1;
    }
    // A bare "0x" or "$" is refused. A sign cannot precede the prefix: "-0x10" goes to the decimal
    // branch and fails at 'x'.
    if (digits > 0) {
        if (digits == s.size()) {
            return false;
        }
        uint64_t v = 0;
        for (char c : s.substr(digits)) {
            const int d = HexDigit(c);
            if (d < 0) {
                return false;
            }
            v = v * 16 + static_cast<uint64_t>(d);
            // Checking after each digit keeps v small enough that the next multiplication by 16
            // cannot overflow 64 bits.
            if (v > std::numeric_limits<uint32_t>::max()) {
                return false;
            }
        }
        // The bit pattern is kept: "$FFFFFFFF" gives -1.
        value = static_cast<int32_t>(static_cast<uint32_t>(v));
        return true;
    }

    bool negative = false;
    std::size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        negative = s[pos] == '-';
        ++pos;
    }
    if (pos == s.size()) {
        return false;
    }
    // The negative side reaches one further: "-2147483648" passes, "2147483648" does not.
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    uint64_t v = 0;
    for (; pos < s.size(); ++pos) {
        if (s[pos] < '0' || s[pos] > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
        if (v > limit) {
            return false;
        }
    }
    // Negated in 64 bits, because 2147483648 has no positive int32_t form.
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
}

std::optional<int32_t> IntegerIn(std::string_view text, int32_t lowest, int32_t highest) {
    int32_t v = 0;
    if (!ParseInt32(text, v) || v < lowest || v > highest) {
        return std::nullopt;
    }
    return v;
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = LowerAscii(c);
    }
    return out;
}

std::string CzechCount(long long count, std::string_view one, std::string_view few, std::string_view many) {
    // The whole number decides, not its last digit: 22 takes many.
    const std::string_view noun = count == 1 ? one : count >= 2 && count <= 4 ? few : many;
    return std::to_string(count) + " " + std::string(noun);
}

} // namespace platform
