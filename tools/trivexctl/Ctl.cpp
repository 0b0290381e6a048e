#include "Ctl.h"

#include "CtlOutput.h"

#include "drivers/MonitorExchange.h"

#include <csignal>
#include <fstream>
#include <ostream>

namespace ctl {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

// Closes the connection however a command ends.
struct ConnectionGuard {
    TData& data;
    ~ConnectionGuard() { CloseConnection(data); }
};

// The counter monitor's tick as a one-shot command: the run mask and the requests, and no
// counter read after them.
class RequestHost : public CounterHost {
  public:
    void ShowStatus(const std::string& text) override { last = text; }
    bool LetMessagesRun() override { return false; }
    void ShowStartStop(bool) override {}
    void ShowCounter(int, uint32_t) override {}
    bool StopRequested() override { return true; }
    std::string last;
};

int RunIdentify(const Command& c, const TData& data, std::ostream& out) {
    const std::string& name = data.ModuleName;
    if (c.json) {
        // "QX-7146C v.1.03": type before " v.", version after it.
        const size_t v = name.rfind(" v.");
        WriteJson(out, {{"address", data.ModuleAddress},
                        {"module", name},
                        {"type", v == std::string::npos ? name : name.substr(0, v)},
                        {"version", v == std::string::npos ? "" : name.substr(v + 3)},
                        {"interface", kInterfaceKinds[data.InterfaceKind % kInterfaceKindCount].iniName},
                        {"speed", data.BaudRate}});
    } else {
        out << "Modul: " << name << "\n"
            << "Adresa: " << int{data.ModuleAddress} << "\n";
    }
    return ExitOk;
}

int RunCounter(const Command& c, TData& data, std::ostream& out, std::ostream& err) {
    CounterTick tick;
    tick.Selected = c.counter;
    RequestHost host;
    // The first tick learns which counters run, as the monitor does when it opens.
    TickResult r = RunCounterTick(&data, data.ModuleAddress, tick, host);
    if (r.outcome == SequenceOutcome::Failed) {
        err << Unpadded(host.last) << "\n";
        return ExitModule;
    }
    switch (c.verb) {
    case Verb::CounterStart:
    case Verb::CounterStop:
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
        out << counter << " nastaven na " << *ParsePresetValue(c.presetText) << ".\n";
        break;
    }
    return ExitOk;
}

} // namespace

void RequestInterrupt() {
    g_interrupted = 1;
}

bool Interrupted() {
    return g_interrupted != 0;
}

void TerminalHost::ShowStatus(const std::string& text) {
    last_ = text;
    if (progress_) {
        *progress_ << Unpadded(text) << "\n" << std::flush;
    }
}

std::string ProtocolName(uint8_t protocol) {
    return protocol == 1 ? "Modbus RTU" : "Quilink-2";
}

std::string ProtocolKey(uint8_t protocol) {
    return protocol == 1 ? "modbus" : "quilink";
}

std::string ParityName(int32_t parityIndex) {
    return parityIndex == 1 ? "lichá" : parityIndex == 2 ? "žádná" : "sudá";
}

std::string ParityKey(int32_t parityIndex) {
    return parityIndex == 1 ? "odd" : parityIndex == 2 ? "none" : "even";
}

bool PrepareConnection(const ConnectionOptions& o, TData& data, ConnectionChoice& choice,
                       std::string& error) {
    InitDefaults(&data);
    if (o.ini) {
        std::ifstream probe(*o.ini);
        if (!probe) {
            error = "Soubor nastavení nelze přečíst: " + *o.ini;
            return false;
        }
        LoadSettings(&data, *o.ini);
    } else {
        LoadSettings(&data, SettingsFilePath());
    }
    if (o.kind)
        data.InterfaceKind = *o.kind;
    if (o.comPort)
        data.ComPort = static_cast<uint8_t>(*o.comPort);
    if (o.isaBase)
        data.IsaBaseAddress = *o.isaBase;
    if (o.ip)
        data.IpAddress = *o.ip;
    if (o.udpPort)
        data.UdpPort = static_cast<uint32_t>(*o.udpPort);
    if (o.euartIndex)
        data.EuartIndex = *o.euartIndex;
    if (o.address)
        data.ModuleAddress = *o.address;
    if (o.speedIndex)
        data.BaudRate = SpeedIndexToBaud(*o.speedIndex);
    if (o.parityIndex)
        data.Parity = static_cast<uint8_t>(*o.parityIndex);
    choice = ChoiceFromData(data);
    if (o.timeoutMs)
        choice.replyTimeoutMs = *o.timeoutMs;
    return true;
}

int Connect(TData& data, const ConnectionChoice& choice, std::ostream& err) {
    std::string text;
    const ConnectionOutcome outcome = OpenConnection(data, choice, text);
    if (outcome == ConnectionOutcome::Opened) {
        return ExitOk;
    }
    err << text << "\n";
    return outcome == ConnectionOutcome::BadChoice ? ExitUsage : ExitNoConnection;
}

int Run(const Command& c, std::ostream& out, std::ostream& err) {
    if (c.verb == Verb::Help) {
        out << HelpText(c.helpTopic);
        return ExitOk;
    }
    if (c.verb == Verb::CounterPreset && !ParsePresetValue(c.presetText)) {
        err << "Neplatná hodnota přednastavení: \"" << c.presetText << "\"\n";
        return ExitUsage;
    }
    TData data;
    ConnectionChoice choice;
    std::string error;
    if (!PrepareConnection(c.conn, data, choice, error)) {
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
    default:
        return RunSettings(c, data, out, err);
    }
}

} // namespace ctl
