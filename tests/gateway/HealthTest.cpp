// The health figures as the HTTP side shows them: the Prometheus text exposition format (version
// 0.0.4, https://prometheus.io/docs/instrumenting/exposition_formats/#text-based-format: "# HELP",
// "# TYPE", name{label="value"} value, with a label value's backslash, double quote and line feed
// escaped as \\, \" and \n) and the API's JSON, from one fixed view.
#include "Health.h"
#include "TestClock.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using namespace trivexd;

// Escaping has to work on each input character once. The case holding backslash, line feed and
// quote together catches chained replacements: if quotes were escaped before backslashes, a lone
// quote would first gain a backslash, and that backslash would then be doubled.
TEST(HealthFigures, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"kotelna", "kotelna"},
        {"a\\b", "a\\\\b"},
        {"\"x\"", "\\\"x\\\""},
        {"dva\nřádky", "dva\\nřádky"},
        {"\\\n\"", "\\\\\\n\\\""},
        {"tab\tzůstává", "tab\tzůstává"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(EscapeLabelValue(in), out) << in;
}

TEST(HealthFigures, CycleKeepsItsDurationAndFloorTogetherIn64Bits) {
    // The second argument is the wire time of one exchange. Cycle() multiplies it by the number of
    // exchanges it is given, so 35 exchanges make a floor of 35 * 19 ms = 665 ms.
    LineHealth h("l", 19ms);
    EXPECT_EQ(h.CycleDuration(), 0us);
    h.Cycle(700ms, 35);
    EXPECT_EQ(h.CycleDuration(), 700ms);
    EXPECT_EQ(h.CycleFloor(), 35 * 19ms);
    // Both figures leave the 32-bit range here: two hours are 7,200,000,000 us, and 1,000,000
    // exchanges of 19 ms make 19,000,000,000 us.
    h.Cycle(std::chrono::hours(2), 1000000);
    EXPECT_EQ(h.LastCycle().duration, std::chrono::hours(2)) << "beyond 2^32 us (71 minutes)";
    EXPECT_EQ(h.LastCycle().floor, 1000000 * 19ms);
    // A negative duration is stored as zero, so a reader never sees a cycle shorter than nothing.
    h.Cycle(-5us, 0);
    EXPECT_EQ(h.CycleDuration(), 0us);
}

TEST(HealthFigures, CountsTimeOutsAndGarbledRepliesAmongExchanges) {
    LineHealth h("l");
    // One plain exchange, one timed out, one garbled. All three must count as exchanges, and each
    // failure must raise its own counter alone.
    h.Count(false);
    h.Count(true);
    h.Count(false, true);
    const LineFigures f = FiguresOf("l", &h);
    EXPECT_EQ(f.exchanges, 3u);
    EXPECT_EQ(f.timeouts, 1u);
    EXPECT_EQ(f.frameErrors, 1u);
    // A line without a health object still yields figures: its name, with the counters at zero.
    const LineFigures none = FiguresOf("x", nullptr);
    EXPECT_EQ(none.name, "x");
    EXPECT_EQ(none.exchanges, 0u);
}

// Two lines (one with a name that needs escaping), a live module with counters and an absent one.
HealthView View() {
    HealthView v;
    // Ages are differences from this instant, so the view needs no running clock: a read at 100 s
    // - 250 ms is 0.25 s old, counters read at 98 s are 2 s old.
    v.at = Clock::time_point(100s);
    v.wallAt = WallClock::time_point(1'800'000'000s);
    LineFigures a;
    a.name = "hala \"A\"";
    a.exchanges = 1234;
    a.timeouts = 5;
    a.frameErrors = 2;
    a.retries = 4;
    a.writesDone = 7;
    a.writesFailed = 1;
    a.writesQueued = 3;
    a.exchangeWire = 19790us;
    a.cycle = 850ms;
    a.cycleFloor = 693ms;
    // Only the name is set, so this line shows what defaults look like: its counters appear as 0,
    // while its cycle is treated as not yet known.
    LineFigures b;
    b.name = "sklad";
    v.lines = {a, b};

    // A module refers to its line by name, and that string becomes the "line" label of its
    // samples, so it has to equal the name given to the line above.
    ModuleFigures live{"vstupy", a.name, 1, 10, true, {}};
    live.snapshot.online = true;
    live.snapshot.moduleName = "QX-7146C v.1.03";
    live.snapshot.lastGoodRead = Clock::time_point(100s - 250ms);
    live.snapshot.countersRead = true;
    live.snapshot.countersReadAt = Clock::time_point(98s);
    live.snapshot.stateSinceWall = WallClock::time_point(1'799'999'000s);
    live.snapshot.inputs = 0x5;
    // The last of the 32 counters is set, so output that stops short of the end of the array is
    // noticed.
    live.snapshot.counters[31] = 77;
    // The top bit is set on purpose: passed through a signed 32-bit type, the mask would come out
    // negative in the JSON.
    live.snapshot.runMask = 0x80000001u;
    live.snapshot.settingsKnown = true;
    live.snapshot.comm = {1, 4, 0, 0};
    // The name holds one backslash. The metrics must show it doubled, while a lookup by name uses
    // it as it is.
    ModuleFigures absent{"sklad\\2", b.name, 2, 11, false, {}};
    absent.snapshot.lastError = 50;
    absent.snapshot.lastErrorText = "Modul neodpovídá.";
    v.modules = {live, absent};
    return v;
}

TEST(HealthFigures, MetricsAreValidTextFormatWithEveryFigure) {
    const std::string text = MetricsText(View());
    // Every line is a comment of the two kinds or a sample; each family's HELP and TYPE stand once,
    // before its samples.
    const std::regex sample(
        R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? (-?[0-9.e+]+|NaN))re");
    const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]+)");
    const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
    std::map<std::string, int> helped, typed;
    // The family named by the latest HELP line. TYPE lines and samples are checked against it, so
    // a family's samples must stand together: one that came back after another family had begun
    // would fail.
    std::string family;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, help)) {
            ++helped[m[1]];
            family = m[1];
        } else if (std::regex_match(line, m, type)) {
            ++typed[m[1]];
            EXPECT_EQ(m[1], family) << line;
            // The suffix and the type must agree in both directions: a counter ends in _total, and
            // a gauge such as trivexd_line_writes_queued does not.
            EXPECT_EQ(m[2] == "counter", family.ends_with("_total")) << line;
        } else {
            // Fatal, because the groups in m mean nothing after a failed match. A malformed HELP
            // or TYPE line ends up here too and fails as a sample.
            ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
            EXPECT_EQ(m[1], family) << "a sample under its own family: " << line;
        }
    }
    for (const auto& [name, n] : helped) {
        EXPECT_EQ(n, 1) << name;
        // Indexing inserts a zero for a family that has HELP but no TYPE, so the missing line
        // shows up as 0 instead of 1.
        EXPECT_EQ(typed[name], 1) << name;
    }
    // Checked separately because getline accepts a last line without its line feed.
    EXPECT_EQ(text.back(), '\n');

    // Each expected sample includes its line feed, so the value must match to its end: 1234 would
    // not pass for 12345. Durations are in seconds, so 19790 us becomes 0.01979.
    const char* const expected[] = {
        "trivexd_line_exchanges_total{line=\"hala \\\"A\\\"\"} 1234\n",
        "trivexd_line_timeouts_total{line=\"hala \\\"A\\\"\"} 5\n",
        "trivexd_line_frame_errors_total{line=\"hala \\\"A\\\"\"} 2\n",
        "trivexd_line_retries_total{line=\"hala \\\"A\\\"\"} 4\n",
        "trivexd_line_writes_done_total{line=\"hala \\\"A\\\"\"} 7\n",
        "trivexd_line_writes_failed_total{line=\"hala \\\"A\\\"\"} 1\n",
        "trivexd_line_writes_queued{line=\"hala \\\"A\\\"\"} 3\n",
        "trivexd_line_exchange_wire_seconds{line=\"hala \\\"A\\\"\"} 0.01979\n",
        "trivexd_line_cycle_seconds{line=\"hala \\\"A\\\"\"} 0.85\n",
        "trivexd_line_cycle_wire_floor_seconds{line=\"hala \\\"A\\\"\"} 0.693\n",
        "trivexd_line_exchanges_total{line=\"sklad\"} 0\n",
        "trivexd_module_online{line=\"hala \\\"A\\\"\",module=\"vstupy\"} 1\n",
        "trivexd_module_online{line=\"sklad\",module=\"sklad\\\\2\"} 0\n",
        "trivexd_module_state_since_timestamp_seconds{line=\"hala \\\"A\\\"\",module=\"vstupy\"} "
        "1799999000\n",
        "trivexd_module_data_age_seconds{line=\"hala \\\"A\\\"\",module=\"vstupy\"} 0.25\n",
        "trivexd_module_counters_age_seconds{line=\"hala \\\"A\\\"\",module=\"vstupy\"} 2\n",
        "trivexd_module_last_error{line=\"sklad\",module=\"sklad\\\\2\"} 50\n",
        "trivexd_module_last_error{line=\"hala \\\"A\\\"\",module=\"vstupy\"} 0\n",
        "trivexd_module_info{line=\"hala \\\"A\\\"\",module=\"vstupy\",identification=\"QX-7146C v.1.03\"} "
        "1\n",
    };
    for (const char* e : expected)
        EXPECT_NE(text.find(e), std::string::npos) << e << "in\n" << text;
    // What is not known is left out rather than shown as a value: no cycle yet, never read.
    const char* const absent[] = {
        "trivexd_line_cycle_seconds{line=\"sklad\"}",
        "trivexd_module_data_age_seconds{line=\"sklad\"",
        "trivexd_module_counters_age_seconds{line=\"sklad\"",
        "trivexd_module_info{line=\"sklad\"",
        "trivexd_module_state_since_timestamp_seconds{line=\"sklad\"",
    };
    // These are prefixes without a value, so a sample for the unknown figure fails whatever number
    // it carries, zero included.
    for (const char* e : absent)
        EXPECT_EQ(text.find(e), std::string::npos) << e;
}

TEST(HealthFigures, ApiDocumentsCarryTheSameFigures) {
    const HealthView v = View();
    const nlohmann::json lines = LinesJson(v);
    // Fatal, since indexing a const JSON array past its end is undefined.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["name"], "hala \"A\"");
    EXPECT_EQ(lines[0]["exchanges"], 1234);
    EXPECT_EQ(lines[0]["frameErrors"], 2);
    EXPECT_EQ(lines[0]["writesQueued"], 3);
    EXPECT_DOUBLE_EQ(lines[0]["cycleMs"].get<double>(), 850.0);
    EXPECT_DOUBLE_EQ(lines[0]["cycleWireFloorMs"].get<double>(), 693.0);
    // The API keeps the key and gives null where the metrics leave the sample out.
    EXPECT_TRUE(lines[1]["cycleMs"].is_null());

    const nlohmann::json modules = ModulesJson(v);
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0]["online"], true);
    // 1,799,999,000 s is 1000 s, or 16 min 40 s, before 2027-01-15T08:00:00Z.
    EXPECT_EQ(modules[0]["since"], "2027-01-15T07:43:20.000Z");
    EXPECT_EQ(modules[0]["dataAgeMs"], 250);
    EXPECT_EQ(modules[0]["countersAgeMs"], 2000);
    EXPECT_EQ(modules[0]["identification"], "QX-7146C v.1.03");
    EXPECT_EQ(modules[1]["online"], false);
    EXPECT_EQ(modules[1]["lastError"], 50);
    EXPECT_EQ(modules[1]["lastErrorText"], "Modul neodpovídá.");
    EXPECT_TRUE(modules[1]["dataAgeMs"].is_null()) << "never read";
    EXPECT_TRUE(modules[1]["identification"].is_null());
    EXPECT_FALSE(modules[0].contains("counters")) << "the list is a summary";

    const std::optional<nlohmann::json> one = ModuleJson(v, "vstupy");
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["inputs"], 5);
    EXPECT_EQ((*one)["counters"].size(), 32u);
    EXPECT_EQ((*one)["counters"][31], 77);
    EXPECT_EQ((*one)["runMask"], 0x80000001u);
    // The speed code is the second value of comm in the view. Settings appear only once they are
    // known; the absent module below has null there.
    EXPECT_EQ((*one)["settings"]["speedCode"], 4);
    EXPECT_TRUE((*ModuleJson(v, "sklad\\2"))["settings"].is_null());
    EXPECT_FALSE(ModuleJson(v, "Vstupy")) << "names match exactly";
    EXPECT_FALSE(ModuleJson(v, ""));
}

// Ages over months in the API and the metrics: whole milliseconds, never mistaken for "never read".
TEST(HealthFigures, AgesOverMonthsAreShownWhole) {
    for (const std::chrono::hours gone : {testutil::kDays60, testutil::kDays400}) {
        SCOPED_TRACE(gone.count() / 24);
        testutil::TestClock clock;
        ModuleFigures m{"m", "l", 1, 1, false, {}};
        // Both times are taken before the clock advances, so each age must come out as exactly the
        // time gone by.
        m.snapshot.lastGoodRead = m.snapshot.countersReadAt = clock.Now();
        m.snapshot.countersRead = true;
        clock.Advance(gone);
        HealthView v;
        // The view lists no lines, yet the module must still be reported, labelled with the line
        // name it carries itself.
        v.at = clock.Now();
        v.modules = {m};
        // A 32-bit count of milliseconds wraps after about 49.7 days, hence the 64-bit type.
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(gone).count();
        const nlohmann::json summary = ModulesJson(v)[0];
        EXPECT_EQ(summary["dataAgeMs"], ms);
        EXPECT_EQ(summary["countersAgeMs"], ms);
        const std::string text = MetricsText(v);
        // Seconds are expected as plain digits. A stream at its default precision would write 60
        // days, 5184000 s, as 5.184e+06 and fail here.
        for (const std::string metric :
             {"trivexd_module_data_age_seconds", "trivexd_module_counters_age_seconds"})
            EXPECT_NE(text.find(metric + "{line=\"l\",module=\"m\"} " + std::to_string(ms / 1000) + "\n"),
                      std::string::npos)
                << metric << " in\n"
                << text;
    }
}

} // namespace
