/*
 * Turns one parsed command into an exit code. Help, version and a bad preset value are settled
 * before any connection work; the rest go through PrepareConnection, which fills the data and the
 * connection choice that later steps share. A scan leaves at that point, while the other verbs
 * connect first and are then routed by verb.
 */
#include "Ctl.h"

#include "CtlCommands.h"
#include "CtlShared.h"

#include "drivers/MonitorExchange.h"

#include <fstream>
#include <ostream>

namespace ctl {

namespace {

// Closes the connection however a command ends.
struct ConnectionGuard {
    TData& data;
    ~ConnectionGuard() { CloseConnection(data); }
};

} // namespace

int Run(const Command& c, std::ostream& out, std::ostream& err) {
    if (c.verb == Verb::Help) {
        out << HelpText(c.helpTopic);
        return ExitOk;
    }
    if (c.verb == Verb::Version) {
        out << "trivexctl (Trivex) " << TRIVEX_VERSION << "\n";
        return ExitOk;
    }
    // The preset is still raw text here; testing it this early keeps a typo from opening the
    // driver.
    if (c.verb == Verb::CounterPreset && !ParsePresetValue(c.presetText)) {
        err << "Neplatná hodnota přednastavení: \"" << c.presetText << "\"\n";
        return ExitUsage;
    }
    TData data;
    ConnectionChoice choice;
    std::string error;
    if (!PrepareConnection(c.conn, data, choice, error, err)) {
        err << error << "\n";
        return ExitUsage;
    }
    if (c.verb == Verb::Scan) {
        return RunScan(c, data, choice, out, err);
    }

    // A watch writes its file from the first row on: a path that cannot be written stops it here.
    std::ofstream csv;
    if (!c.csvPath.empty() && c.csvPath != "-") {
        csv.open(c.csvPath, std::ios::out | std::ios::trunc);
        if (!csv) {
            err << "Soubor CSV nelze zapsat: " << c.csvPath << "\n";
            return ExitUsage;
        }
        csv.close();
    }

    // Stands before Connect, so CloseConnection also runs when Connect fails. RunScan has returned
    // above and gets no such close here.
    ConnectionGuard guard{data};
    if (const int rc = Connect(data, choice, err); rc != ExitOk) {
        return rc;
    }
    switch (c.verb) {
    case Verb::Identify:
        return RunIdentify(c, data, out);
    case Verb::CounterStart:
    case Verb::CounterStop:
    case Verb::CounterClear:
    case Verb::CounterPreset:
        return RunCounter(c, data, out, err);
    case Verb::WatchInputs:
    case Verb::WatchCounters:
    case Verb::WatchStatus:
        return RunWatch(c, data, out, err);
    // ConfigGet, ConfigSet, NegationGet, NegationSet and Restart land here.
    default:
        return RunSettings(c, data, out, err);
    }
}

} // namespace ctl
