/*
 * Turns operator-written text into speed, parity and kind numbers, a yes or no and a 16-bit
 * address; the functions work independently of one another, and each returns an empty optional for
 * text it does not recognise.
 */
#include "data/Notation.h"

#include "data/InterfaceKind.h"
#include "platform/Text.h"
#include "qxproto/QxModule.h"

#include <map>
#include <string>

std::optional<int32_t> SpeedIndexOf(std::string_view text) {
    std::string t = platform::AsciiLower(text);
    // "9600 Bd" leaves "9600 " here, which is trimmed, parsed and found at index 4. The length
    // test keeps a bare "bd" whole, so it is not cut down to an empty text.
    if (t.size() > 2 && t.ends_with("bd"))
        t.resize(t.size() - 2);
    int32_t baud = 0;
    if (!platform::ParseInt32(platform::Trim(t), baud))
        return std::nullopt;
    for (std::size_t i = 0; i < qxproto::SpeedCodeBaud.size(); ++i)
        if (qxproto::SpeedCodeBaud[i] == baud)
            return static_cast<int32_t>(i);
    return std::nullopt;
}

std::optional<int32_t> ParityIndexOf(std::string_view text) {
    static const std::map<std::string, int32_t, std::less<>> kNames{
        {"sudá", 0}, {"suda", 0},  {"even", 0},  {"lichá", 1}, {"licha", 1},
        {"odd", 1},  {"žádná", 2}, {"zadna", 2}, {"none", 2},
    };
    const auto it = kNames.find(platform::AsciiLower(text));
    return it == kNames.end() ? std::nullopt : std::optional<int32_t>(it->second);
}

std::optional<uint8_t> KindOf(std::string_view text) {
    if (const auto kind = KindByName(text))
        return kind;
    // No name in the kind table is a bare number, so "4" is read here and gives the same kind as
    // "lan".
    if (const auto n = platform::IntegerIn(text, 0, kInterfaceKindCount - 1))
        return static_cast<uint8_t>(*n);
    return std::nullopt;
}

std::optional<bool> YesNoOf(std::string_view text) {
    const std::string t = platform::AsciiLower(text);
    if (t == "1" || t == "yes" || t == "true" || t == "on" || t == "ano")
        return true;
    if (t == "0" || t == "no" || t == "false" || t == "off" || t == "ne")
        return false;
    return std::nullopt;
}

std::optional<uint16_t> IsaBaseOf(std::string_view text) {
    std::string_view t = text;
    if (!t.empty() && (t.back() == 'h' || t.back() == 'H'))
        t.remove_suffix(1);
    if (t.starts_with("0x") || t.starts_with("0X"))
        t.remove_prefix(2);
    // Four digits reach at most FFFF, so the cast loses nothing, and stoul cannot throw on what
    // passes this test. "300h" and "0x300" both give 768.
    if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    return static_cast<uint16_t>(std::stoul(std::string(t), nullptr, 16));
}
