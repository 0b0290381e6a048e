/*
 * Turns the figures of lines and modules into Prometheus text or JSON. FiguresOf copies a poller's
 * live atomic counters into plain numbers; the caller puts them with the module snapshots into a
 * HealthView, and the metrics and JSON functions read nothing but that view. Ages are counted from
 * the view's own time, not from the clock at the moment of writing. A time, age or cycle not known
 * yet is left out of the metrics and is null in the JSON.
 */
#include "Health.h"

#include <charconv>
#include <ctime>
#include <limits>

namespace trivexd {
namespace {

// std::to_chars gives the shortest text that reads back as the same double, with a decimal point
// whatever the locale. 32 bytes are enough for every double, and as no terminating zero is
// written, the end comes from r.ptr.
std::string Number(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string Seconds(std::chrono::microseconds us) {
    return Number(static_cast<double>(us.count()) / 1e6);
}

// Cut to whole milliseconds first, so the metric carries at most three decimals: 1500.9 ms after
// the epoch gives 1.5.
double UnixSeconds(WallClock::time_point t) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
           1e3;
}

// "2026-12-16T01:02:03.456Z"; null for the epoch (never).
nlohmann::json Iso(WallClock::time_point t) {
    return t == WallClock::time_point{} ? nlohmann::json(nullptr) : nlohmann::json(IsoTime(t));
}

nlohmann::json Age(Clock::time_point then, Clock::time_point now) {
    const std::optional<int64_t> ms = AgeMs(then, now);
    return ms ? nlohmann::json(*ms) : nlohmann::json(nullptr);
}

// Keeps the fraction of a millisecond: 4166 us gives 4.166.
nlohmann::json Ms(std::chrono::microseconds us) {
    return static_cast<double>(us.count()) / 1e3;
}

// One metric family: its help, its type, then one sample per label set.
class Family {
  public:
    // Writes the HELP and TYPE lines at once, so the samples must follow before the next Family on
    // the same text is made; the format wants a family in one block. out is held by reference and
    // name by pointer, so both must outlive the object.
    Family(std::string& out, const char* name, const char* type, const char* help) : out_(out), name_(name) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        // The help text escapes a backslash and a line feed only.
        for (const char* p = help; *p; ++p)
            out_ += *p == '\\' ? "\\\\" : *p == '\n' ? "\\n" : std::string(1, *p);
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    void Sample(std::initializer_list<std::pair<const char*, std::string_view>> labels,
                const std::string& value) {
        out_ += name_;
        // sep also tells whether a label was written: it is still '{' when there was none, and
        // then no closing brace follows. Labels line=A and module=m1 with value 1 give
        // name{line="A",module="m1"} 1.
        char sep = '{';
        for (const auto& [label, v] : labels) {
            out_ += sep;
            out_ += label;
            out_ += "=\"";
            out_ += EscapeLabelValue(v);
            out_ += '"';
            sep = ',';
        }
        if (sep == ',')
            out_ += '}';
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }

  private:
    std::string& out_;
    const char* name_;
};

// The part common to the module list and the detail of one module. An empty identification becomes
// null, and so does the counters' age while countersRead is false.
nlohmann::json ModuleSummary(const ModuleFigures& m, Clock::time_point now) {
    const ModuleSnapshot& s = m.snapshot;
    return {
        {"name", m.name},
        {"line", m.line},
        {"address", m.address},
        {"unit", m.unitId},
        {"writes", m.writes},
        {"online", s.online},
        {"since", Iso(s.stateSinceWall)},
        {"identification", s.moduleName.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.moduleName)},
        {"dataAgeMs", Age(s.lastGoodRead, now)},
        {"countersAgeMs", s.countersRead ? Age(s.countersReadAt, now) : nlohmann::json(nullptr)},
        {"lastError", s.lastError},
        {"lastErrorText", s.lastErrorText},
    };
}

} // namespace

// Without a running poller the line still appears, with its name and the default figures.
LineFigures FiguresOf(const std::string& name, const LineHealth* h) {
    LineFigures f;
    f.name = name;
    if (!h)
        return f;
    // Relaxed loads suffice, as each counter is read for itself and no other data hangs on it. The
    // figures may lie a moment apart: an exchange can be counted here whose timeout is not yet.
    constexpr auto relaxed = std::memory_order_relaxed;
    f.exchanges = h->exchanges.load(relaxed);
    f.timeouts = h->timeouts.load(relaxed);
    f.frameErrors = h->frameErrors.load(relaxed);
    f.retries = h->retries.load(relaxed);
    f.writesDone = h->writesDone.load(relaxed);
    f.writesFailed = h->writesFailed.load(relaxed);
    f.writesQueued = h->writesQueued.load(relaxed);
    f.exchangeWire = h->exchangeWire;
    // Duration and floor in one call, since two could straddle the end of a cycle.
    const LineHealth::CycleFigures cycle = h->LastCycle();
    f.cycle = cycle.duration;
    f.cycleFloor = cycle.floor;
    return f;
}

// One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b. Other
// bytes, those of UTF-8 letters among them, pass unchanged.
std::string EscapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string MetricsText(const HealthView& view) {
    std::string out;
    // A row ties a metric to the LineFigures member it shows, so one loop writes all these
    // counters; a new one needs only its row here.
    struct LineCount {
        const char* name;
        const char* help;
        uint64_t LineFigures::*field;
    };
    static const LineCount kCounts[] = {
        {"trivexd_line_exchanges_total",
         "Výměny s moduly na lince (dotazy, zkoušky, zápisy), úspěšné i neúspěšné.", &LineFigures::exchanges},
        {"trivexd_line_timeouts_total", "Výměny, na které modul neodpověděl v časovém limitu.",
         &LineFigures::timeouts},
        {"trivexd_line_frame_errors_total",
         "Odpovědi, které přišly poškozené (kontrolní součet, tvar rámce, adresa, délka).",
         &LineFigures::frameErrors},
        {"trivexd_line_retries_total", "Dotazy opakované hned po neúspěšném.", &LineFigures::retries},
        {"trivexd_line_writes_done_total", "Požadavky na zápis provedené a ověřené zpětným čtením.",
         &LineFigures::writesDone},
        {"trivexd_line_writes_failed_total",
         "Požadavky na zápis, které neuspěly (chyba, jiná hodnota při zpětném čtení, plná fronta, vypršení).",
         &LineFigures::writesFailed},
    };
    for (const LineCount& c : kCounts) {
        // A new family per row, with all lines inside it, since the samples of one metric must
        // stand together.
        Family f(out, c.name, "counter", c.help);
        for (const LineFigures& l : view.lines)
            f.Sample({{"line", l.name}}, std::to_string(l.*c.field));
    }
    {
        Family f(out, "trivexd_line_writes_queued", "gauge",
                 "Požadavky na zápis, které čekají nebo se provádějí.");
        for (const LineFigures& l : view.lines)
            f.Sample({{"line", l.name}}, std::to_string(l.writesQueued));
    }
    {
        Family f(out, "trivexd_line_exchange_wire_seconds", "gauge",
                 "Doba dotazu a odpovědi na vodiči při rychlosti linky (spodní mez jedné výměny).");
        for (const LineFigures& l : view.lines)
            f.Sample({{"line", l.name}}, Seconds(l.exchangeWire));
    }
    {
        Family f(out, "trivexd_line_cycle_seconds", "gauge",
                 "Trvání posledního úplného cyklu čítačů modulu na lince (s dotazy mezi nimi).");
        // No sample until a whole cycle was measured; 0 would read as a cycle that took no time.
        for (const LineFigures& l : view.lines)
            if (l.cycle.count() > 0)
                f.Sample({{"line", l.name}}, Seconds(l.cycle));
    }
    {
        Family f(out, "trivexd_line_cycle_wire_floor_seconds", "gauge",
                 "Doba výměn posledního cyklu čítačů na vodiči: nejkratší možné trvání cyklu.");
        for (const LineFigures& l : view.lines)
            if (l.cycle.count() > 0)
                f.Sample({{"line", l.name}}, Seconds(l.cycleFloor));
    }

    {
        Family f(out, "trivexd_module_online", "gauge", "1, když modul odpovídá, jinak 0.");
        for (const ModuleFigures& m : view.modules)
            f.Sample({{"line", m.line}, {"module", m.name}}, m.snapshot.online ? "1" : "0");
    }
    {
        Family f(out, "trivexd_module_state_since_timestamp_seconds", "gauge",
                 "Od kdy je modul v současném stavu (online nebo offline), v sekundách od 1970-01-01 UTC.");
        // The epoch marks a time that was never set; as a sample it would claim a change in 1970.
        for (const ModuleFigures& m : view.modules)
            if (m.snapshot.stateSinceWall != WallClock::time_point{})
                f.Sample({{"line", m.line}, {"module", m.name}},
                         Number(UnixSeconds(m.snapshot.stateSinceWall)));
    }
    {
        Family f(out, "trivexd_module_data_age_seconds", "gauge",
                 "Stáří posledního úspěšného čtení z modulu; chybí, dokud modul neodpověděl.");
        for (const ModuleFigures& m : view.modules)
            if (const std::optional<int64_t> ms = DataAgeMs(m.snapshot, view.at))
                f.Sample({{"line", m.line}, {"module", m.name}}, Number(static_cast<double>(*ms) / 1e3));
    }
    {
        Family f(out, "trivexd_module_counters_age_seconds", "gauge",
                 "Stáří nejstarší hodnoty posledního úplného čtení čítačů; chybí, dokud nebyly přečteny.");
        // Both must hold: a complete reading of the counters and a time to count from.
        for (const ModuleFigures& m : view.modules)
            if (const std::optional<int64_t> ms = AgeMs(m.snapshot.countersReadAt, view.at);
                m.snapshot.countersRead && ms)
                f.Sample({{"line", m.line}, {"module", m.name}}, Number(static_cast<double>(*ms) / 1e3));
    }
    {
        Family f(out, "trivexd_module_last_error", "gauge",
                 "Kód chyby poslední neúspěšné výměny s modulem; 0 po úspěšné.");
        for (const ModuleFigures& m : view.modules)
            f.Sample({{"line", m.line}, {"module", m.name}}, std::to_string(m.snapshot.lastError));
    }
    {
        // The value is always 1; the identification stands in a label, as a sample's value can
        // only be a number.
        Family f(out, "trivexd_module_info", "gauge", "Identifikace modulu, jak ji naposledy ohlásil.");
        for (const ModuleFigures& m : view.modules)
            if (!m.snapshot.moduleName.empty())
                f.Sample({{"line", m.line}, {"module", m.name}, {"identification", m.snapshot.moduleName}},
                         "1");
    }
    return out;
}

nlohmann::json LinesJson(const HealthView& view) {
    // array() makes an empty view come out as [] and not as null.
    nlohmann::json lines = nlohmann::json::array();
    for (const LineFigures& l : view.lines) {
        // Decides both cycle fields, matching the metrics, which leave the samples out.
        const bool cycle = l.cycle.count() > 0;
        lines.push_back({
            {"name", l.name},
            {"exchanges", l.exchanges},
            {"timeouts", l.timeouts},
            {"frameErrors", l.frameErrors},
            {"retries", l.retries},
            {"writesDone", l.writesDone},
            {"writesFailed", l.writesFailed},
            {"writesQueued", l.writesQueued},
            {"exchangeWireMs", Ms(l.exchangeWire)},
            {"cycleMs", cycle ? Ms(l.cycle) : nlohmann::json(nullptr)},
            {"cycleWireFloorMs", cycle ? Ms(l.cycleFloor) : nlohmann::json(nullptr)},
        });
    }
    return lines;
}

nlohmann::json ModulesJson(const HealthView& view) {
    nlohmann::json modules = nlohmann::json::array();
    for (const ModuleFigures& m : view.modules)
        modules.push_back(ModuleSummary(m, view.at));
    return modules;
}

// Takes the first module of that name; nullopt means no module has it.
std::optional<nlohmann::json> ModuleJson(const HealthView& view, std::string_view name) {
    for (const ModuleFigures& m : view.modules) {
        if (m.name != name)
            continue;
        const ModuleSnapshot& s = m.snapshot;
        // Starts from the same summary as the list, so the shared fields cannot differ between the
        // two.
        nlohmann::json j = ModuleSummary(m, view.at);
        j["inputs"] = s.inputs;
        j["negation"] = s.negation;
        j["status"] = s.status;
        j["hasCounters"] = s.hasCounters;
        j["runMask"] = s.runMask;
        j["counters"] = s.counters;
        j["presets"] = s.presets;
        j["readAt"] = Iso(s.readAt);
        // When the counters shown began to be read: what a rate of theirs is measured against.
        j["countersReadAt"] = s.countersRead ? Iso(s.countersReadAtWall) : nlohmann::json(nullptr);
        // null until the module's communication settings are known, so that placeholder values are
        // not taken for its real address and speed.
        j["settings"] = s.settingsKnown ? nlohmann::json{{"address", s.comm.address},
                                                         {"speedCode", s.comm.speedCode},
                                                         {"parity", s.comm.parity},
                                                         {"protocol", s.comm.protocol}}
                                        : nlohmann::json(nullptr);
        return j;
    }
    return std::nullopt;
}

} // namespace trivexd
