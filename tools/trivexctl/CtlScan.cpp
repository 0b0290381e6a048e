// scan: every address of the chosen interface, at each speed, protocol and parity asked for.
#include "Ctl.h"

#include "CtlOutput.h"

#include "drivers/Kdrv410.h"
#include "qxproto/ModbusRtu.h"
#include "qxproto/Quilink.h"
#include "qxproto/QxModule.h"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <unistd.h>
#include <vector>

namespace ctl {

namespace {

// The module's longest turnaround: it starts its reply no later than this after a request.
constexpr int32_t kTurnaroundMs = 20;
// What the operating system adds to a reply's way: scheduling, the driver's reading.
constexpr int32_t kMarginMs = 10;

struct Pass {
    uint8_t kind;
    int32_t speedIndex;
    int32_t parityIndex;
};

struct Found {
    uint8_t address;
    Pass pass;
    std::string name;
};

uint8_t ProtocolOf(uint8_t kind) {
    return IsModbusKind(kind) ? qxproto::ProtocolModbus : qxproto::ProtocolQuilink;
}

// As long as a listener must wait before it knows that nobody answers: the request and the reply on
// the wire, the module's turnaround, and a margin. Over the LAN converter the wire is its bus.
int32_t ProbeTimeoutMs(uint8_t kind, int32_t speedIndex) {
    const std::size_t bytes = IsModbusKind(kind)
                                  ? 2 * qxproto::modbus::FrameSize
                                  : qxproto::quilink::RequestSize + qxproto::quilink::ReplySize;
    const auto wire =
        qxproto::WireTime(bytes, ProtocolOf(kind), static_cast<int>(SpeedIndexToBaud(speedIndex)));
    return static_cast<int32_t>(std::chrono::ceil<std::chrono::milliseconds>(wire).count()) + kTurnaroundMs +
           kMarginMs;
}

std::string PassText(const Pass& p) {
    std::string text =
        std::to_string(SpeedIndexToBaud(p.speedIndex)) + " Bd, " + ProtocolName(ProtocolOf(p.kind));
    if (IsModbusKind(p.kind)) {
        text += ", parita " + ParityName(p.parityIndex);
    }
    return text;
}

class Progress {
  public:
    Progress(std::ostream& err, size_t total) : err_(err), total_(total), bar_(isatty(STDERR_FILENO) != 0) {}

    void StartPass(const Pass& p) {
        if (!bar_) {
            err_ << "Prohledávám adresy 0 až 255: " << PassText(p) << "\n" << std::flush;
        }
        pass_ = PassText(p);
    }
    void Probe(size_t done, int address) {
        if (!bar_) {
            return;
        }
        constexpr size_t kWidth = 30;
        const size_t filled = total_ ? done * kWidth / total_ : kWidth;
        char line[160];
        std::snprintf(line, sizeof line, "\r[%s%s] %3zu %%  %s, adresa %d\x1b[K",
                      std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                      total_ ? done * 100 / total_ : 100, pass_.c_str(), address);
        err_ << line << std::flush;
    }
    // Leaves the line free for a text on standard output.
    void Clear() {
        if (bar_) {
            err_ << "\r\x1b[K" << std::flush;
        }
    }

  private:
    std::ostream& err_;
    size_t total_;
    bool bar_;
    std::string pass_;
};

void PrintFound(std::ostream& out, const Found& f) {
    out << "Nalezen modul: adresa " << int{f.address} << ", " << PassText(f.pass) << ", " << f.name << "\n"
        << std::flush;
}

void PrintJson(std::ostream& out, const std::vector<Found>& found, bool complete) {
    out << "{\"complete\":" << (complete ? "true" : "false") << ",\"found\":[";
    for (size_t i = 0; i < found.size(); ++i) {
        const Found& f = found[i];
        out << (i ? "," : "") << "{\"address\":" << int{f.address}
            << ",\"speed\":" << SpeedIndexToBaud(f.pass.speedIndex)
            << ",\"protocol\":" << (IsModbusKind(f.pass.kind) ? "\"modbus\"" : "\"quilink\"")
            << ",\"parity\":"
            << (IsModbusKind(f.pass.kind) ? JsonString(ParityKey(f.pass.parityIndex)) : "null")
            << ",\"module\":" << JsonString(f.name) << "}";
    }
    out << "]}\n";
}

} // namespace

int RunScan(const Command& c, TData& data, const ConnectionChoice& base, std::ostream& out,
            std::ostream& err) {
    const bool serialCom = ParameterOf(base.kind) == KindParameter::ComPort;
    std::vector<uint8_t> kinds;
    if (c.protocols.empty()) {
        kinds.push_back(base.kind);
    }
    for (const uint8_t protocol : c.protocols) {
        if (protocol == qxproto::ProtocolModbus && !serialCom) {
            err << "Modbus RTU je jen na standardním portu COMx (--kind com nebo modbus)\n";
            return ExitUsage;
        }
        const KindProtocol wanted =
            protocol == qxproto::ProtocolModbus ? KindProtocol::Modbus : KindProtocol::Quilink;
        kinds.push_back(serialCom ? KindNumber(ComKindFor(wanted)) : base.kind);
    }
    if (!c.speedIndexes.empty() && ParameterOf(base.kind) == KindParameter::Lan) {
        err << "Rychlost sběrnice za převodníkem NX-1410 se nastavuje v převodníku; --speeds zde neplatí\n";
        return ExitUsage;
    }
    const std::vector<int32_t> speeds =
        c.speedIndexes.empty() ? std::vector<int32_t>{base.speedIndex} : c.speedIndexes;
    const std::vector<int32_t> parities =
        c.parityIndexes.empty() ? std::vector<int32_t>{base.parityIndex} : c.parityIndexes;

    // Most common first: each speed with every protocol before the next speed.
    std::vector<Pass> passes;
    for (const int32_t speed : speeds) {
        for (const uint8_t kind : kinds) {
            if (IsModbusKind(kind)) {
                for (const int32_t parity : parities) {
                    passes.push_back({kind, speed, parity});
                }
            } else {
                passes.push_back({kind, speed, base.parityIndex});
            }
        }
    }

    Progress progress(err, passes.size() * 256);
    TerminalHost host;
    std::vector<Found> found;
    bool complete = true;
    int rc = ExitOk;
    size_t done = 0;
    for (const Pass& pass : passes) {
        ConnectionChoice choice = base;
        choice.kind = pass.kind;
        choice.speedIndex = pass.speedIndex;
        choice.parityIndex = pass.parityIndex;
        choice.replyTimeoutMs =
            c.probeTimeoutMs ? *c.probeTimeoutMs : ProbeTimeoutMs(pass.kind, pass.speedIndex);
        uint32_t handle = 0;
        std::string text;
        const ConnectionOutcome opened = OpenDriver(data, choice, handle, text);
        if (opened != ConnectionOutcome::Opened) {
            progress.Clear();
            err << text << "\n";
            rc = opened == ConnectionOutcome::BadChoice ? ExitUsage : ExitNoConnection;
            complete = false;
            break;
        }
        data.DriverHandle = handle;
        progress.StartPass(pass);
        for (int address = 0; address < 256; ++address, ++done) {
            if (!host.LetMessagesRun()) {
                complete = false;
                break;
            }
            progress.Probe(done, address);
            const ModuleTarget target{pass.kind, handle, static_cast<uint8_t>(address)};
            if (!Exchange(target, ReadIdentification, 0).ok()) {
                continue;
            }
            Found f{static_cast<uint8_t>(address), pass, {}};
            if (ReadModuleName(target, f.name) != 0) {
                continue;
            }
            found.push_back(f);
            if (!c.json) {
                progress.Clear();
                PrintFound(out, f);
            }
        }
        CloseConnection(data);
        if (!complete) {
            break;
        }
    }
    progress.Clear();

    if (c.json) {
        PrintJson(out, found, complete);
    }
    if (Interrupted()) {
        err << "Hledání přerušeno; nalezeno modulů: " << found.size() << "\n";
        return ExitInterrupted;
    }
    if (rc != ExitOk) {
        return rc;
    }
    if (found.empty()) {
        err << "Žádný modul neodpověděl.\n";
        return ExitNoConnection;
    }
    if (!c.json) {
        out << "Nalezeno modulů: " << found.size() << "\n";
    }
    return ExitOk;
}

} // namespace ctl
