// The gateway's health figures as one view at one instant, for every front end that shows them to
// a person or a monitoring system: the lines' counts and the modules' states and values. Taken
// from the pollers' atomics and the snapshots, each under its own short lock; nothing here waits
// for a bus.
#pragma once

#include "Snapshot.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trivexd {

struct LineFigures {
    std::string name;
    uint64_t exchanges = 0;
    uint64_t timeouts = 0;
    uint64_t frameErrors = 0;
    uint64_t retries = 0;
    uint64_t writesDone = 0;
    uint64_t writesFailed = 0;
    uint32_t writesQueued = 0;
    std::chrono::microseconds exchangeWire{}; // one request and its reply at the line's speed
    // The last complete counter cycle and the wire floor of its exchanges; zero until one completed.
    std::chrono::microseconds cycle{};
    std::chrono::microseconds cycleFloor{};
};

// The figures of a line's record; a line whose poller has not started has none yet.
LineFigures FiguresOf(const std::string& name, const LineHealth* health);

struct ModuleFigures {
    std::string name;
    std::string line;
    uint8_t address = 0;
    uint8_t unitId = 0;
    bool writes = false;
    ModuleSnapshot snapshot;
};

struct HealthView {
    Clock::time_point at{};
    WallClock::time_point wallAt{};
    std::vector<LineFigures> lines;
    std::vector<ModuleFigures> modules;
};

// The Prometheus text exposition format, version 0.0.4: a label value with its backslash, double
// quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// Every figure of the view as metrics with the labels line (and module); the content type is
// kMetricsContentType.
std::string MetricsText(const HealthView& view);
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The API's documents: every line, every module, and one module with its values.
nlohmann::json LinesJson(const HealthView& view);
nlohmann::json ModulesJson(const HealthView& view);
// Nothing when the view has no module of that name.
std::optional<nlohmann::json> ModuleJson(const HealthView& view, std::string_view name);

} // namespace trivexd
