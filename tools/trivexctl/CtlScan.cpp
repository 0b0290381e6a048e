// scan: every address of the chosen interface, at each speed, protocol and parity asked for.
#include "CtlCommands.h"

#include "CtlOutput.h"
#include "CtlShared.h"

#include "drivers/Kdrv410.h"
#include "qxproto/ModbusRtu.h"
#include "qxproto/Quilink.h"
#include "qxproto/QxModule.h"

#include <chrono>
#include <cstdio>
#include <optional>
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
    Json list = Json::array();
    for (const Found& f : found) {
        list.push_back({{"address", f.address},
                        {"speed", SpeedIndexToBaud(f.pass.speedIndex)},
                        {"protocol", ProtocolKey(ProtocolOf(f.pass.kind))},
                        {"parity", IsModbusKind(f.pass.kind) ? Json(ParityKey(f.pass.parityIndex)) : Json()},
                        {"module", f.name}});
    }
    WriteJson(out, {{"complete", complete}, {"found", list}});
}

// The passes asked for, most common first: each speed with every protocol (and each Modbus parity)
// before the next speed. Nothing, with the reason on err, where the interface cannot take them.
std::optional<std::vector<Pass>> Passes(const Command& c, const ConnectionChoice& base, std::ostream& err) {
    const bool serialCom = ParameterOf(base.kind) == KindParameter::ComPort;
    std::vector<uint8_t> kinds;
    if (c.protocols.empty()) {
        kinds.push_back(base.kind);
    }
    for (const uint8_t protocol : c.protocols) {
        if (protocol == qxproto::ProtocolModbus && !serialCom) {
            err << "Modbus RTU je jen na standardním portu COMx (--kind com nebo modbus)\n";
            return std::nullopt;
        }
        const KindProtocol wanted =
            protocol == qxproto::ProtocolModbus ? KindProtocol::Modbus : KindProtocol::Quilink;
        kinds.push_back(serialCom ? KindNumber(ComKindFor(wanted)) : base.kind);
    }
    if (!c.speedIndexes.empty() && ParameterOf(base.kind) == KindParameter::Lan) {
        err << "Rychlost sběrnice za převodníkem NX-1410 se nastavuje v převodníku; --speeds zde neplatí\n";
        return std::nullopt;
    }
    const std::vector<int32_t> speeds =
        c.speedIndexes.empty() ? std::vector<int32_t>{base.speedIndex} : c.speedIndexes;
    const std::vector<int32_t> parities =
        c.parityIndexes.empty() ? std::vector<int32_t>{base.parityIndex} : c.parityIndexes;
    std::vector<Pass> passes;
    for (const int32_t speed : speeds) {
        for (const uint8_t kind : kinds) {
            for (const int32_t parity :
                 IsModbusKind(kind) ? parities : std::vector<int32_t>{base.parityIndex}) {
                passes.push_back({kind, speed, parity});
            }
        }
    }
    return passes;
}

// One scan: the passes in turn, every address of each, each module printed as it answers.
class Scan {
  public:
    Scan(const Command& c, TData& data, const ConnectionChoice& base, std::ostream& out, std::ostream& err,
         size_t passes)
        : c_(c), data_(data), base_(base), out_(out), err_(err), progress_(err, passes * 256) {}

    // False when the scan ends before its last pass: the driver did not open, or Ctrl+C.
    bool Sweep(const Pass& pass) {
        ConnectionChoice choice = base_;
        choice.kind = pass.kind;
        choice.speedIndex = pass.speedIndex;
        choice.parityIndex = pass.parityIndex;
        choice.replyTimeoutMs =
            c_.probeTimeoutMs ? *c_.probeTimeoutMs : ProbeTimeoutMs(pass.kind, pass.speedIndex);
        uint32_t handle = 0;
        std::string text;
        const ConnectionOutcome opened = OpenDriver(data_, choice, handle, text);
        if (opened != ConnectionOutcome::Opened) {
            progress_.Clear();
            err_ << text << "\n";
            if (opened != ConnectionOutcome::BadChoice) {
                err_ << TriedText(choice, false) << "\n";
            }
            rc_ = opened == ConnectionOutcome::BadChoice ? ExitUsage : ExitNoConnection;
            return complete_ = false;
        }
        data_.DriverHandle = handle;
        progress_.StartPass(pass);
        for (int address = 0; address < 256 && complete_; ++address, ++done_) {
            complete_ = host_.LetMessagesRun();
            if (complete_) {
                progress_.Probe(done_, address);
                Probe(ModuleLink(nullptr, handle, static_cast<uint8_t>(address)), pass);
            }
        }
        CloseConnection(data_);
        return complete_;
    }

    // What was found, and the exit code.
    int Finish() {
        progress_.Clear();
        if (c_.json) {
            PrintJson(out_, found_, complete_);
        }
        if (Interrupted()) {
            err_ << "Hledání přerušeno; nalezeno modulů: " << found_.size() << "\n";
            return ExitInterrupted;
        }
        if (rc_ != ExitOk) {
            return rc_;
        }
        if (found_.empty()) {
            err_ << "Žádný modul neodpověděl.\n";
            return ExitNoConnection;
        }
        if (!c_.json) {
            out_ << "Nalezeno modulů: " << found_.size() << "\n";
        }
        return ExitOk;
    }

  private:
    void Probe(const ModuleLink& target, const Pass& pass) {
        Found f{target.Address(), pass, {}};
        if (!target.Exchange(ReadIdentification, 0).ok() || target.Identify(f.name) != 0) {
            return;
        }
        found_.push_back(f);
        if (!c_.json) {
            progress_.Clear();
            PrintFound(out_, f);
        }
    }

    const Command& c_;
    TData& data_;
    const ConnectionChoice& base_;
    std::ostream& out_;
    std::ostream& err_;
    Progress progress_;
    TerminalHost host_;
    std::vector<Found> found_;
    bool complete_ = true;
    int rc_ = ExitOk;
    size_t done_ = 0;
};

} // namespace

int RunScan(const Command& c, TData& data, const ConnectionChoice& base, std::ostream& out,
            std::ostream& err) {
    const auto passes = Passes(c, base, err);
    if (!passes) {
        return ExitUsage;
    }
    Scan scan(c, data, base, out, err, passes->size());
    for (const Pass& pass : *passes) {
        if (!scan.Sweep(pass)) {
            break;
        }
    }
    return scan.Finish();
}

} // namespace ctl
