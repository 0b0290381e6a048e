#include "Poller.h"

#include "Log.h"

#include "data/Dekl.h"
#include "drivers/Connection.h"
#include "drivers/Kdrv410.h"
#include "drivers/MonitorExchange.h"
#include "drivers/RegisterSequences.h"
#include "drivers/Sequence.h"
#include "qxproto/QxModule.h"

#include <algorithm>

namespace trivexd {
namespace {

// A running counter goes on counting between the write and its read-back; a read-back that lies
// this far above the written value at most still shows the module took it.
constexpr uint32_t kRunningSlack = 0x10000;
// One lost or garbled frame does not make a module offline; this many failed polls in a row do.
constexpr int kFailuresOffline = 3;
// The most exchanges one turn makes: a clear of all counters (a run-mask read, the clear, 32
// read-backs) with room to spare; a probe takes 11.
constexpr int kLongestTurnExchanges = 40;

uint32_t Word(const ExchangeResult& r) {
    return PackBytes(r.d[1], r.d[2], r.d[3], r.d[4]);
}

} // namespace

struct LinePoller::State {
    std::size_t index = 0;
    const ModuleConfig* config = nullptr;
    bool online = false;
    bool reported = false; // the offline state has been logged
    bool hasCounters = true;
    Clock::time_point nextProbe{};
    Clock::time_point nextInputs{};
    Clock::time_point nextStatus{};
    Clock::time_point nextCounters{};
    Clock::time_point cycleStart{};
    Clock::time_point stepDue{};
    int failures = 0;     // failed polls in a row while online
    int counterStep = -1; // -1: no counter cycle running; 0: run mask; 1..32: CNT(step-1)
    uint32_t runMask = 0;
    std::array<uint32_t, kCounters> counters{};

    Clock::time_point Due() const {
        if (!online)
            return nextProbe;
        Clock::time_point due = std::min(nextInputs, nextStatus);
        if (hasCounters)
            due = std::min(due, CounterDue());
        return due;
    }
    // A counter cycle in progress goes on right after its last step, behind what fell due meanwhile.
    Clock::time_point CounterDue() const { return counterStep >= 0 ? stepDue : nextCounters; }
};

LinePoller::LinePoller(const GatewayConfig& config, std::size_t line, std::vector<std::size_t> modules,
                       SnapshotStore& snapshots, std::vector<std::size_t> slots)
    : line_(config.lines.at(line)), snapshots_(snapshots) {
    for (std::size_t k = 0; k < modules.size(); ++k) {
        auto s = std::make_unique<State>();
        s->index = slots.empty() ? modules[k] : slots.at(k);
        s->config = &config.modules.at(modules[k]);
        modules_.push_back(std::move(s));
    }
}

Clock::duration LinePoller::TurnBound() const {
    const bool lan = ParameterOf(line_.kind) == KindParameter::Lan;
    const int32_t timeoutMs =
        line_.timeoutMs > 0 ? line_.timeoutMs : (lan ? 2000 : SpeedIndexToTimeout(line_.speedIndex));
    // A request and its reply, 32 bytes at most each, 11 bits a byte.
    const int64_t baud = std::max<int64_t>(SpeedIndexToBaud(line_.speedIndex), 300);
    const auto frames = std::chrono::milliseconds(2 * 32 * 11 * 1000 / baud + 1);
    return kLongestTurnExchanges * (std::chrono::milliseconds(timeoutMs) + frames);
}

LinePoller::~LinePoller() {
    Stop();
}

void LinePoller::Start() {
    thread_ = std::thread([this] { Run(); });
}

void LinePoller::Stop() {
    stop_ = true;
    queue_.Close();
    if (thread_.joinable())
        thread_.join();
}

ModuleTarget LinePoller::Target(const State& m) {
    return ModuleTarget{line_.kind, handle_, m.config->address, &binding_};
}

std::string LinePoller::Text(uint8_t status) {
    return DriverStatusText(binding_, line_.kind, status);
}

bool LinePoller::OpenLine(bool quiet) {
    ConnectionChoice c;
    c.kind = line_.kind;
    c.speedIndex = line_.speedIndex;
    c.parityIndex = line_.parityIndex;
    c.euartIndex = line_.euart;
    c.comPort = line_.com;
    c.isaBase = line_.isa;
    c.ipAddress = line_.ip;
    c.udpPort = line_.udpPort;
    c.udpTimeout = line_.timeoutMs > 0 ? line_.timeoutMs : 2000;
    c.replyTimeoutMs = line_.timeoutMs;
    TData data;
    std::string text;
    uint32_t handle = 0;
    if (OpenDriver(data, c, handle, text, nullptr, &binding_) != ConnectionOutcome::Opened) {
        // Once per outage, not at every retry.
        if (!openFailureLogged_)
            Log("linka „" + line_.name + "“ nelze otevřít: " + text);
        openFailureLogged_ = true;
        return false;
    }
    openFailureLogged_ = false;
    handle_ = handle;
    opened_ = true;
    if (!quiet)
        Log("linka „" + line_.name + "“ otevřena");
    return true;
}

void LinePoller::CloseLine(bool quiet) {
    if (!opened_)
        return;
    binding_.Done(line_.kind, handle_);
    opened_ = false;
    handle_ = 0;
    if (!quiet)
        Log("linka „" + line_.name + "“ zavřena");
}

void LinePoller::Failed(State& m, uint8_t status) {
    if (++m.failures >= kFailuresOffline)
        return GoOffline(m, status);
    // The poll stays due and is tried again at once; the values stay those of the last good read.
    const std::string text = Text(status);
    snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
        s.lastError = status;
        s.lastErrorText = text;
    });
}

void LinePoller::GoOffline(State& m, uint8_t status) {
    m.failures = 0;
    const std::string text = Text(status);
    const bool was = m.online;
    m.online = false;
    m.counterStep = -1;
    m.nextProbe = Clock::now() + std::chrono::milliseconds(m.config->offlineRetryMs);
    snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
        s.online = false;
        s.lastError = status;
        s.lastErrorText = text;
    });
    if (was || !m.reported)
        Log("modul „" + m.config->name + "“ offline: " + text);
    m.reported = true;
}

void LinePoller::Probe(State& m) {
    // With no module answering, the fault may be the line's own (a serial adapter unplugged and
    // back, a device that came back under a new node): it is opened afresh before each probe.
    const bool anyOnline =
        std::any_of(modules_.begin(), modules_.end(), [](const auto& s) { return s->online; });
    if (!anyOnline && m.reported) {
        CloseLine(true);
        if (!OpenLine(true))
            return GoOffline(m, kDriverBadCall);
    }
    const ModuleTarget t = Target(m);
    std::string name;
    if (const uint8_t st = ReadModuleName(t, name); st != 0)
        return GoOffline(m, st);
    // What the module stores: communication settings and input negation, read once when it comes
    // online and again after each write.
    CommSettings comm;
    uint32_t negation = 0;
    for (const RegisterSet* set : {&kCommRegisters, &kDinNegationRegisters}) {
        for (std::size_t i = 0; i < set->fields.size(); ++i) {
            const uint8_t reg = set->fields[i].reg;
            const ExchangeResult r = Exchange(t, ReadRegister, 0, {0, reg, reg, 0, 0});
            if (!r.ok())
                return GoOffline(m, r.status);
            if (set == &kDinNegationRegisters) {
                negation |= uint32_t{r.d[3]} << (8 * i);
            } else {
                uint8_t* slot[] = {&comm.address, &comm.speedCode, &comm.parity, &comm.protocol};
                *slot[i] = r.d[3];
            }
        }
    }
    m.hasCounters = qxproto::IdentificationHasCounters(name);
    m.online = true;
    m.reported = false;
    const Clock::time_point now = Clock::now();
    m.nextInputs = m.nextStatus = m.nextCounters = now;
    m.counterStep = -1;
    snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
        s.online = true;
        s.moduleName = name;
        s.hasCounters = m.hasCounters;
        s.comm = comm;
        s.negation = negation;
        s.settingsKnown = true;
        s.lastGoodRead = now;
        s.lastError = 0;
        s.lastErrorText.clear();
    });
    Log("modul „" + m.config->name + "“ online: " + name);
}

void LinePoller::Poll(State& m) {
    if (!m.online)
        return Probe(m);
    const ModuleTarget t = Target(m);
    const Clock::time_point now = Clock::now();
    auto next = [&](Clock::time_point& due, unsigned periodMs) {
        due += std::chrono::milliseconds(periodMs);
        if (due < now) // an overrun is not caught up with a burst
            due = now;
    };
    auto good = [&](const std::function<void(ModuleSnapshot&)>& change) {
        m.failures = 0;
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
            change(s);
            s.lastGoodRead = Clock::now();
            s.lastError = 0;
            s.lastErrorText.clear();
        });
    };

    if (m.hasCounters && m.CounterDue() <= std::min(m.nextInputs, m.nextStatus)) {
        if (m.counterStep < 0) {
            m.counterStep = 0;
            m.cycleStart = m.nextCounters;
        }
        if (m.counterStep == 0) {
            const ExchangeResult r = Exchange(t, ReadItem, qxproto::ItemCounterRun);
            if (!r.ok())
                return Failed(m, r.status);
            m.runMask = Word(r);
        } else {
            const int n = m.counterStep - 1;
            const ExchangeResult r =
                Exchange(t, ReadItem, static_cast<uint8_t>(qxproto::ItemCounterFirst + n));
            if (!r.ok())
                return Failed(m, r.status);
            m.counters[static_cast<std::size_t>(n)] = Word(r);
        }
        m.failures = 0;
        m.stepDue = Clock::now();
        if (++m.counterStep > kCounters) {
            m.counterStep = -1;
            m.nextCounters = m.cycleStart;
            next(m.nextCounters, m.config->countersPeriodMs);
            good([&](ModuleSnapshot& s) {
                s.counters = m.counters;
                s.runMask = m.runMask;
                s.countersRead = true;
            });
        }
        return;
    }
    if (m.nextInputs <= m.nextStatus) {
        const WordRead w = ReadInputWord(t);
        if (!w.ok())
            return Failed(m, w.status);
        next(m.nextInputs, m.config->inputsPeriodMs);
        good([&](ModuleSnapshot& s) { s.inputs = w.value; });
    } else {
        const WordRead w = ReadStatusWord(t);
        if (!w.ok())
            return Failed(m, w.status);
        next(m.nextStatus, m.config->statusPeriodMs);
        good([&](ModuleSnapshot& s) { s.status = w.value; });
    }
}

WriteResult LinePoller::Carry(State& m, const WriteOp& op) {
    const ModuleTarget t = Target(m);
    auto failed = [&](uint8_t status) {
        return WriteResult{WriteOutcome::DriverError, status, Text(status)};
    };
    const WriteResult mismatch{WriteOutcome::ReadBackMismatch, 0, "Chyba zápisu dat."};
    const WriteResult done{WriteOutcome::Done, 0, {}};
    auto item = [&](uint8_t item, uint32_t value) { return Exchange(t, WriteItem, item, MaskBytes(value)); };
    auto read = [&](uint8_t item) { return Exchange(t, ReadItem, item); };
    // The counter read back after a preset or clear: exact when it stands, near when it runs.
    auto near = [](uint32_t readBack, uint32_t written, bool running) {
        return running ? readBack - written < kRunningSlack : readBack == written;
    };

    switch (op.kind) {
    case WriteKind::RunBits: {
        ExchangeResult r = read(qxproto::ItemCounterRun);
        if (!r.ok())
            return failed(r.status);
        const uint32_t mask = (Word(r) & ~op.mask) | (op.value & op.mask);
        if (r = item(qxproto::ItemCounterRun, mask); !r.ok())
            return failed(r.status);
        if (r = read(qxproto::ItemCounterRun); !r.ok())
            return failed(r.status);
        if (Word(r) != mask)
            return mismatch;
        m.runMask = mask;
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) { s.runMask = mask; });
        return done;
    }
    case WriteKind::Clear:
    case WriteKind::Preset: {
        const uint32_t counters = op.kind == WriteKind::Clear ? op.mask : uint32_t{1} << op.counter;
        ExchangeResult r = read(qxproto::ItemCounterRun);
        if (!r.ok())
            return failed(r.status);
        const uint32_t running = Word(r);
        r = op.kind == WriteKind::Clear
                ? item(qxproto::ItemCounterClear, op.mask)
                : item(static_cast<uint8_t>(qxproto::ItemCounterFirst + op.counter), op.value);
        if (!r.ok())
            return failed(r.status);
        const uint32_t expected = op.kind == WriteKind::Clear ? 0 : op.value;
        std::array<uint32_t, kCounters> values{};
        for (int n = 0; n < kCounters; ++n) {
            if (!(counters >> n & 1u))
                continue;
            if (r = read(static_cast<uint8_t>(qxproto::ItemCounterFirst + n)); !r.ok())
                return failed(r.status);
            if (!near(Word(r), expected, running >> n & 1u))
                return mismatch;
            values[static_cast<std::size_t>(n)] = Word(r);
            // A counter cycle in progress must not put back what it read before the write.
            m.counters[static_cast<std::size_t>(n)] = Word(r);
        }
        m.runMask = running;
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
            for (int n = 0; n < kCounters; ++n)
                if (counters >> n & 1u)
                    s.counters[static_cast<std::size_t>(n)] = values[static_cast<std::size_t>(n)];
            if (op.kind == WriteKind::Preset)
                s.presets[static_cast<std::size_t>(op.counter)] = op.value;
            s.runMask = running;
        });
        return done;
    }
    case WriteKind::Negation: {
        // Register by register, each read back, as the settings dialog writes them.
        for (std::size_t i = 0; i < kDinNegationRegisters.fields.size(); ++i) {
            const uint8_t reg = kDinNegationRegisters.fields[i].reg;
            const uint8_t v = static_cast<uint8_t>(op.value >> (8 * i));
            ExchangeResult r = Exchange(t, WriteRegister, 0, {0, reg, reg, v, v});
            if (!r.ok())
                return failed(r.status);
            if (r = Exchange(t, ReadRegister, 0, {0, reg, reg, 0, 0}); !r.ok())
                return failed(r.status);
            if (r.d[3] != v)
                return mismatch;
        }
        const WordRead in = ReadInputWord(t);
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
            s.negation = op.value;
            if (in.ok())
                s.inputs = in.value;
        });
        return done;
    }
    case WriteKind::StatusClear: {
        const WordRead c = ClearStatusWord(t);
        if (!c.ok())
            return failed(c.status);
        const WordRead w = ReadStatusWord(t);
        if (!w.ok())
            return failed(w.status);
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) { s.status = w.value; });
        return done;
    }
    }
    return failed(kDriverBadCall);
}

void LinePoller::Serve(WriteRequest& request) {
    WriteResult result{WriteOutcome::Done, 0, {}};
    State* m = nullptr;
    for (auto& s : modules_)
        if (s->index == request.module)
            m = s.get();
    if (!m || !opened_ || !m->online) {
        const ModuleSnapshot s = snapshots_.Get(request.module);
        result = {WriteOutcome::DriverError, s.lastError, "modul neodpovídá"};
    } else {
        for (const WriteOp& op : request.ops) {
            busySince_ = Clock::now().time_since_epoch().count();
            if (stop_) {
                result = {WriteOutcome::Stopped, 0, "brána se zastavuje"};
                break;
            }
            result = Carry(*m, op);
            if (result.outcome != WriteOutcome::Done)
                break;
        }
    }
    if (request.done)
        request.done(result);
}

void LinePoller::Run() {
    std::size_t turn = 0; // round-robin start, so that equal due times share the bus
    Clock::time_point retryOpen{};
    unsigned openRetryMs = 5000;
    for (const auto& m : modules_)
        openRetryMs = std::min(openRetryMs, m->config->offlineRetryMs);
    // The heartbeat is cleared while the poller waits: a long wait is no lack of progress.
    auto wait = [this](Clock::time_point until) {
        busySince_ = 0;
        queue_.WaitUntil(until);
    };
    while (!stop_) {
        busySince_ = Clock::now().time_since_epoch().count();
        WriteRequest request;
        if (queue_.TryPop(request)) {
            Serve(request);
            continue;
        }
        if (!opened_) {
            if (Clock::now() >= retryOpen && !OpenLine(false)) {
                retryOpen = Clock::now() + std::chrono::milliseconds(openRetryMs);
                for (const auto& m : modules_)
                    if (!m->reported) {
                        snapshots_.Update(m->index, [](ModuleSnapshot& s) {
                            s.online = false;
                            s.lastErrorText = "linku nelze otevřít";
                        });
                        m->reported = true;
                    }
            }
            if (!opened_) {
                wait(retryOpen);
                continue;
            }
        }
        if (modules_.empty()) {
            wait(Clock::now() + std::chrono::seconds(1));
            continue;
        }
        State* pick = nullptr;
        for (std::size_t k = 0; k < modules_.size(); ++k) {
            State& m = *modules_[(turn + k) % modules_.size()];
            if (!pick || m.Due() < pick->Due())
                pick = &m;
        }
        const Clock::time_point due = pick->Due();
        if (due > Clock::now()) {
            wait(due);
            continue;
        }
        Poll(*pick);
        turn = (turn + 1) % modules_.size();
    }
    busySince_ = 0;
    // Requests that came in while the last exchange ran are answered too.
    queue_.Close();
    WriteRequest left;
    while (queue_.TryPop(left))
        if (left.done)
            left.done({WriteOutcome::Stopped, 0, "brána se zastavuje"});
    CloseLine(false);
}

} // namespace trivexd
