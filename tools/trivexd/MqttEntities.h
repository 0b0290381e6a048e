// What a module's inputs and counters mean, as trivexd.ini names them (dinN-name, dinN-class,
// cntN-name, cntN-unit, cntN-scale, cntN-class): the names, units and classes of its Home
// Assistant entities. Checked against Home Assistant's lists so that a typo fails the
// configuration check instead of an entity that Home Assistant refuses.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trivexd::mqtt {

struct InputEntity {
    std::string name;        // empty: "Vstup N"
    std::string deviceClass; // a binary sensor device class, or empty
    bool operator==(const InputEntity&) const = default;
};

struct CounterEntity {
    std::string name;        // empty: "Čítač N"
    std::string unit;        // unit of measurement, or empty (pulses)
    std::string deviceClass; // a sensor device class for totals, or empty
    std::string scale;       // as written, e.g. "0.001"; empty: the pulses themselves
    bool operator==(const CounterEntity&) const = default;
};

struct ModuleEntities {
    std::array<InputEntity, 32> inputs;
    std::array<CounterEntity, 32> counters;
    bool operator==(const ModuleEntities&) const = default;
};

// Home Assistant's binary sensor device classes.
bool KnownInputClass(std::string_view deviceClass);
// The sensor device classes a counter can be (totals of energy, gas, water, volume); the units each
// takes, for the message.
bool KnownCounterClass(std::string_view deviceClass);
bool UnitFitsClass(std::string_view deviceClass, std::string_view unit);
std::string UnitsOfClass(std::string_view deviceClass);
// The unit as Home Assistant spells it: "m3" and "ft3" (a Windows-1250 file has no ³) become "m³"
// and "ft³"; any other unit stays as written.
std::string NormalUnit(std::string_view unit);
// A positive decimal number with a dot ("0.001", "10"): the scale text, normalised; empty when not one.
std::optional<std::string> ScaleOf(std::string_view text);
// A name shown in Home Assistant: not empty, no control characters, at most 64 bytes.
bool UsableEntityName(std::string_view name);

} // namespace trivexd::mqtt
