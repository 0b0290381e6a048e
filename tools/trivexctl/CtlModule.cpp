// identify and counter: one exchange sequence each on the open connection.
#include "CtlCommands.h"

#include "CtlOutput.h"
#include "CtlShared.h"

#include "drivers/MonitorExchange.h"
#include "qxproto/QxModule.h"

#include <ostream>

namespace ctl {

namespace {

// The counter monitor's tick as a one-shot command: the run mask and the requests, and no
// counter read after them.
class RequestHost : public CounterHost {
  public:
    // Only the latest text is kept; RunCounter prints it when a tick fails.
    void ShowStatus(const std::string& text) override { last = text; }
    bool LetMessagesRun() override { return false; }
    void ShowStartStop(bool) override {}
    void ShowCounter(int, uint32_t) override {}
    bool StopRequested() override { return true; }
    std::string last;
};

} // namespace

// Makes no exchange of its own: it prints what the record already holds, so ModuleName and
// ModuleAddress must be filled before the call.
int RunIdentify(const Command& c, const TData& data, std::ostream& out) {
    const std::string& name = data.ModuleName;
    if (c.json) {
        const qxproto::IdentificationText parts = qxproto::SplitIdentificationText(name);
        // The remainder keeps the index inside kInterfaceKinds, whatever number the record holds.
        WriteJson(out, {{"address", data.ModuleAddress},
                        {"module", name},
                        {"type", parts.model},
                        {"version", parts.version},
                        {"interface", kInterfaceKinds[data.InterfaceKind % kInterfaceKindCount].iniName},
                        {"speed", data.BaudRate}});
    } else {
        out << "Modul: " << name << "\n"
            << "Adresa: " << int{data.ModuleAddress} << "\n";
    }
    return ExitOk;
}

// Runs two ticks on one CounterTick and one host: the first carries no request, the second carries
// the one chosen by the verb. Keeping the same tick object lets the second work from what the
// first left in it.
int RunCounter(const Command& c, TData& data, std::ostream& out, std::ostream& err) {
    CounterTick tick;
    tick.Selected = c.counter;
    RequestHost host;
    // The first tick learns which counters run, as the monitor does when it opens.
    TickResult r = RunCounterTick(&data, data.ModuleAddress, tick, host);
    // Only Failed ends the command; any other outcome, Stopped included, goes on to the request.
    if (r.outcome == SequenceOutcome::Failed) {
        err << Unpadded(host.last) << "\n";
        return ExitModule;
    }
    switch (c.verb) {
    case Verb::CounterStart:
    case Verb::CounterStop:
        // One request serves both verbs and StopShown tells them apart: true for CounterStart,
        // false for CounterStop.
        tick.StopShown = c.verb == Verb::CounterStart;
        tick.StartStopRequest = true;
        break;
    case Verb::CounterClear:
        tick.ClearRequest = true;
        break;
    default:
        tick.PresetText = c.presetText;
        tick.PresetRequest = true;
        break;
    }
    r = RunCounterTick(&data, data.ModuleAddress, tick, host);
    if (r.outcome == SequenceOutcome::Failed) {
        err << Unpadded(host.last) << "\n";
        return ExitModule;
    }
    const std::string counter = "Čítač CNT" + std::to_string(c.counter);
    switch (c.verb) {
    case Verb::CounterStart:
        out << counter << " běží.\n";
        break;
    case Verb::CounterStop:
        out << counter << " stojí.\n";
        break;
    case Verb::CounterClear:
        out << counter << " vynulován.\n";
        break;
    default:
        // Parsing again makes the message show the number rather than the text as typed; the
        // dereference needs a presetText that parses.
        out << counter << " nastaven na " << *ParsePresetValue(c.presetText) << ".\n";
        break;
    }
    return ExitOk;
}

} // namespace ctl
