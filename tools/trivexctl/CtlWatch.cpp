// watch: one row per refresh, through the monitors' own exchanges, on the terminal and in CSV.
#include "CtlCommands.h"

#include "CtlOutput.h"
#include "CtlShared.h"

#include "drivers/MonitorExchange.h"
#include "qxproto/QxModule.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <thread>

namespace ctl {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The counter monitor's tick as the watch runs it: every counter, until Ctrl+C.
class WatchCounterHost : public CounterHost {
  public:
    // Each text replaces the one before, so after a failed tick this holds the latest message,
    // which RunWatch puts in the row's error.
    void ShowStatus(const std::string& text) override { last = text; }
    bool LetMessagesRun() override { return !Interrupted(); }
    void ShowStartStop(bool) override {}
    void ShowCounter(int, uint32_t) override {}
    bool StopRequested() override { return Interrupted(); }
    std::string last;
};

// The status bits by the names that the status register monitor shows; the others by number.
std::string StatusBitName(int bit) {
    const char* name = qxproto::StatusBitName(bit);
    return name != nullptr ? name : "bit" + std::to_string(bit);
}

// The CSV header and the terminal rows both take their bit names from here, so a bit is called the
// same in both.
std::string BitColumnName(WatchWhat what, int bit) {
    return what == WatchWhat::Inputs ? "DIN" + std::to_string(bit) : StatusBitName(bit);
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// One refresh: 32 values (bits or counters) or the text of the failed exchange.
struct Row {
    // Decides which other fields count: with true, word (inputs and status) or counters is filled;
    // with false, error says why.
    bool ok = false;
    uint32_t word = 0;
    std::array<uint32_t, kCounterCount> counters{};
    std::string error;
};

std::string CsvHeader(WatchWhat what) {
    // The columns must match CsvRow's one for one: time, the whole word except for counters, 32
    // values, error. That makes 35 columns for bits and 34 for counters.
    std::string h = "čas";
    if (what != WatchWhat::Counters) {
        h += ",hodnota";
    }
    for (int i = 0; i < 32; ++i) {
        h += "," + (what == WatchWhat::Counters ? "CNT" + std::to_string(i) : BitColumnName(what, i));
    }
    return h + ",chyba";
}

std::string CsvRow(WatchWhat what, const std::string& time, const Row& r) {
    std::string line = time;
    if (what != WatchWhat::Counters) {
        // A failed read leaves its value cells empty but keeps the commas, so the error stays in
        // the last column.
        line += "," + (r.ok ? Hex32(r.word) : "");
    }
    for (int i = 0; i < 32; ++i) {
        line += ",";
        if (r.ok) {
            // Bit 0 comes first: the word 0x00000005 gives 1,0,1 and then 29 zeros.
            line += what == WatchWhat::Counters ? std::to_string(r.counters[static_cast<size_t>(i)])
                                                : std::to_string((r.word >> i) & 1u);
        }
    }
    return line + "," + CsvField(r.error);
}

std::string TerminalRow(WatchWhat what, const std::string& time, const Row& r) {
    std::string line = time + "  ";
    if (!r.ok) {
        return line + "chyba: " + r.error;
    }
    if (what == WatchWhat::Counters) {
        for (int i = 0; i < kCounterCount; ++i) {
            line += (i ? " CNT" : "CNT") + std::to_string(i) + "=" +
                    std::to_string(r.counters[static_cast<size_t>(i)]);
        }
        return line;
    }
    line += Hex32(r.word);
    // Names the set bits and no others: the input word 0x00000005 shows as "0x00000005 DIN0 DIN2",
    // and a zero word as the hex value alone.
    for (int i = 0; i < 32; ++i) {
        if ((r.word >> i) & 1u) {
            line += " " + BitColumnName(what, i);
        }
    }
    return line;
}

// Waits until the moment, or less when Ctrl+C comes first.
void WaitUntil(SteadyClock::time_point t) {
    while (!Interrupted()) {
        const auto now = SteadyClock::now();
        if (now >= t) {
            return;
        }
        // Sleeps in slices of at most 20 ms, so that an interrupt is noticed soon even with a long
        // period. The type is given to std::min because its two arguments are different duration
        // types.
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(t - now, std::chrono::milliseconds(20)));
    }
}

} // namespace

int RunWatch(const Command& c, TData& data, std::ostream& out, std::ostream& err) {
    const WatchWhat what = c.verb == Verb::WatchInputs     ? WatchWhat::Inputs
                           : c.verb == Verb::WatchCounters ? WatchWhat::Counters
                                                           : WatchWhat::Status;
    // The monitor windows' periods.
    const int32_t periodMs = c.periodMs                    ? c.periodMs
                             : what == WatchWhat::Status   ? qxproto::StatusPeriodMs
                             : what == WatchWhat::Counters ? qxproto::CountersPeriodMs
                                                           : qxproto::InputsPeriodMs;

    std::ofstream file;
    std::ostream* csv = nullptr;
    // With "-" the CSV takes the place of the terminal rows on the same stream, so the output
    // stays plain CSV.
    if (c.csvPath == "-") {
        csv = &out;
    } else if (!c.csvPath.empty()) {
        // Opened before the first exchange: a path that cannot be written ends the command before
        // any module is read. An existing file is emptied.
        file.open(c.csvPath, std::ios::out | std::ios::trunc);
        if (!file) {
            err << "Soubor CSV nelze zapsat: " << c.csvPath << "\n";
            return ExitUsage;
        }
        csv = &file;
    }
    if (csv) {
        *csv << CsvHeader(what) << "\n" << std::flush;
    }

    const ModuleLink target = TargetOf(data);
    CounterTick tick;
    WatchCounterHost host;
    int64_t rows = 0;
    int64_t good = 0;
    auto next = SteadyClock::now();
    // Without a count the watch runs until it is interrupted; a count of 0 reads nothing and ends
    // with ExitOk.
    while (!c.count || rows < *c.count) {
        WaitUntil(next);
        if (Interrupted()) {
            break;
        }
        // Counted from the start of this refresh, not from the previous deadline. With a period of
        // 100 ms and an exchange of 250 ms the next one starts at once, and the missed ones are
        // not made up in a burst.
        next = SteadyClock::now() + std::chrono::milliseconds(periodMs);
        const std::string time = IsoTimestamp(std::chrono::system_clock::now());
        Row row;
        if (what == WatchWhat::Counters) {
            const TickResult r = RunCounterTick(&data, data.ModuleAddress, tick, host);
            // An interrupted tick writes no row and is not counted, so a stop does not look like a
            // failed read.
            if (r.outcome == SequenceOutcome::Stopped) {
                break;
            }
            row.ok = r.outcome == SequenceOutcome::Done;
            row.counters = r.values;
            row.error = row.ok ? "" : Unpadded(host.last);
        } else {
            const WordRead w = what == WatchWhat::Inputs ? ReadInputWord(target) : ReadStatusWord(target);
            row.ok = w.ok();
            row.word = w.value;
            row.error = row.ok ? "" : w.text;
        }
        if (csv != &out) {
            out << TerminalRow(what, time, row) << "\n" << std::flush;
        }
        if (csv) {
            *csv << CsvRow(what, time, row) << "\n" << std::flush;
        }
        ++rows;
        good += row.ok ? 1 : 0;
    }
    // A watch that never read a value is no watch: a script must see it, as it sees a module that
    // does not answer.
    if (rows > 0 && good == 0) {
        err << "Žádné čtení se nepovedlo (" << rows << "×).\n";
        return ExitNoConnection;
    }
    // Ctrl+C is a normal end, even before the first row, and one good read among failures is
    // enough for success.
    return ExitOk;
}

} // namespace ctl
