/*
 * Checks what a configuration gives as Home Assistant names, classes, units and scales before it
 * reaches a discovery document. Classes and units are compared exactly, case included, with fixed
 * tables, and the counter functions share one table from class to units. A unit goes through
 * NormalUnit first, then UnitFitsClass, because the table holds only the spellings with ³. Nothing
 * here throws for a bad value: the answer is false, an empty string or an empty optional.
 */
#include "MqttEntities.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <vector>

namespace trivexd::mqtt {

namespace {

// Home Assistant's units for the device classes whose sensors may be totals.
const std::map<std::string_view, std::vector<std::string_view>>& CounterClasses() {
    // Built on the first call and never changed afterwards. The views in it point at string
    // literals, so they stay valid for the whole run.
    static const std::map<std::string_view, std::vector<std::string_view>> classes = {
        {"energy", {"Wh", "kWh", "MWh", "GWh", "MJ", "GJ"}},
        {"gas", {"m³", "ft³", "CCF"}},
        {"water", {"L", "m³", "gal", "ft³", "CCF"}},
        {"volume", {"L", "mL", "m³", "gal", "ft³", "CCF"}},
    };
    return classes;
}

} // namespace

bool KnownInputClass(std::string_view deviceClass) {
    static const std::set<std::string_view> classes = {"battery",
                                                       "battery_charging",
                                                       "carbon_monoxide",
                                                       "cold",
                                                       "connectivity",
                                                       "door",
                                                       "garage_door",
                                                       "gas",
                                                       "heat",
                                                       "light",
                                                       "lock",
                                                       "moisture",
                                                       "motion",
                                                       "moving",
                                                       "occupancy",
                                                       "opening",
                                                       "plug",
                                                       "power",
                                                       "presence",
                                                       "problem",
                                                       "running",
                                                       "safety",
                                                       "smoke",
                                                       "sound",
                                                       "tamper",
                                                       "update",
                                                       "vibration",
                                                       "window"};
    return classes.count(deviceClass) > 0;
}

bool KnownCounterClass(std::string_view deviceClass) {
    return CounterClasses().count(deviceClass) > 0;
}

// An unknown class gives false just as a wrong unit does, so a caller that must tell them apart
// asks KnownCounterClass first. "kwh" does not fit energy, and "m3" does not fit gas until
// NormalUnit has rewritten it.
bool UnitFitsClass(std::string_view deviceClass, std::string_view unit) {
    const auto it = CounterClasses().find(deviceClass);
    return it != CounterClasses().end() &&
           std::find(it->second.begin(), it->second.end(), unit) != it->second.end();
}

// For gas this gives "m³, ft³, CCF"; for an unknown class it gives an empty string.
std::string UnitsOfClass(std::string_view deviceClass) {
    std::string out;
    if (const auto it = CounterClasses().find(deviceClass); it != CounterClasses().end())
        for (std::string_view u : it->second)
            out += (out.empty() ? "" : ", ") + std::string(u);
    return out;
}

std::string NormalUnit(std::string_view unit) {
    if (unit == "m3")
        return "m³";
    if (unit == "ft3")
        return "ft³";
    return std::string(unit);
}

std::optional<std::string> ScaleOf(std::string_view text) {
    // The character check comes before from_chars, which would also take a minus sign, an
    // exponent, "inf" or "nan". ".5" and "5." are refused too, so a dot always has digits on both
    // sides.
    if (text.empty() || text.size() > 20 || text.front() == '.' || text.back() == '.' ||
        std::count(text.begin(), text.end(), '.') > 1 ||
        text.find_first_not_of("0123456789.") != std::string_view::npos)
        return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Written as !(v > 0) so that zero in any spelling, such as "0.000", is refused.
    if (ec != std::errc() || end != text.data() + text.size() || !(v > 0))
        return std::nullopt;
    // The text goes back unchanged, because CounterTemplate counts its decimals: "0.10" keeps two.
    return std::string(text);
}

bool UsableEntityName(std::string_view name) {
    // The limit counts bytes, so a letter such as "Č" uses two of the 64.
    if (name.empty() || name.size() > 64)
        return false;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
    // accented names would fail as control characters.
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

} // namespace trivexd::mqtt
