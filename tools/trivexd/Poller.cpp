#include "Poller.h"

#include "Log.h"

#include "data/InterfaceKind.h"
#include "drivers/Connection.h"
#include "drivers/Module.h"
#include "qxproto/ModbusRtu.h"
#include "qxproto/Quilink.h"
#include "qxproto/QxModule.h"

#include <algorithm>

namespace trivexd {
namespace {

// A running counter goes on counting between the write and its read-back; a read-back that lies
// this far above the written value at most still shows the module took it.
constexpr uint32_t kRunningSlack = 0x10000;
// One lost or garbled frame does not make a module offline; this many failed polls in a row do.
constexpr int kFailuresOffline = 3;
// The driver libraries' status for a reply that did not come within the line's time-out.
constexpr uint8_t kReplyTimeout = 50;
// Replies that came but were garbled: a bad check, a malformed frame, another address, too long.
bool Garbled(uint8_t status) {
    return status == 51 || status == 52 || status == 53 || status == 56;
}
// The most exchanges one turn makes: a clear of all counters (a run-mask read, the clear, 32
// read-backs) with room to spare; a probe takes 11.
constexpr int kLongestTurnExchanges = 40;

// What the module stores, read when it comes online: the communication settings, then the input
// negation, byte 0 first.
constexpr std::array<uint8_t, 8> kStoredRegisters = {
    qxproto::RegAddress,      qxproto::RegSpeed,        qxproto::RegParity,       qxproto::RegProtocol,
    qxproto::RegDinNegation0, qxproto::RegDinNegation1, qxproto::RegDinNegation2, qxproto::RegDinNegation3,
};
constexpr std::array<uint8_t, 4> kNegationRegisters = {qxproto::RegDinNegation0, qxproto::RegDinNegation1,
                                                       qxproto::RegDinNegation2, qxproto::RegDinNegation3};

// The next due time of a periodic read; an overrun is not caught up with a burst.
void Next(Clock::time_point& due, unsigned periodMs, Clock::time_point now) {
    due += std::chrono::milliseconds(periodMs);
    if (due < now)
        due = now;
}

// A counter read back after a preset: exact when it stands, near when it runs.
bool PresetTook(uint32_t readBack, uint32_t written, bool running) {
    return running ? readBack - written < kRunningSlack : readBack == written;
}

// A counter read back after a clear. A running one counts on from 0 if the module took the clear, or
// from where it stood before if it did not, and never goes back: taken when it reads below the value
// before (a counter cleared at 30 000 that reads 30 007 was not cleared). One that stood at 0 cannot
// tell and is taken when near 0.
bool ClearTook(uint32_t readBack, uint32_t before, bool running) {
    if (!running)
        return readBack == 0;
    return readBack < kRunningSlack && (readBack < before || before == 0);
}

// One request and its reply in characters on the wire at the line's speed. A LAN converter speaks
// to its modules at the same speed, so its line has the same floor.
std::chrono::microseconds ExchangeWireTime(const LineConfig& line) {
    const bool modbus = IsModbusKind(line.kind);
    const std::size_t bytes =
        modbus ? 2 * qxproto::modbus::FrameSize : qxproto::quilink::RequestSize + qxproto::quilink::ReplySize;
    return qxproto::WireTime(bytes, modbus ? qxproto::ProtocolModbus : qxproto::ProtocolQuilink,
                             static_cast<int>(SpeedIndexToBaud(line.speedIndex)));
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
    Clock::time_point cycleRead{}; // when the cycle in progress read its first value
    WallClock::time_point cycleReadWall{};
    Clock::time_point stepDue{};
    // The line's poll exchanges and its probes and writes when the counter cycle began.
    uint64_t cyclePolls = 0;
    uint64_t cycleOthers = 0;
    int failures = 0;     // failed polls in a row while online
    int counterStep = -1; // -1: no counter cycle running; 0: run mask; 1..32: CNT(step-1)
    // The values of the cycle in progress, published together once it is complete.
    uint32_t cycleRunMask = 0;
    std::array<uint32_t, kCounters> cycleCounters{};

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
    : line_(config.lines.at(line)), snapshots_(snapshots),
      health_(std::make_shared<LineHealth>(line_.name, ExchangeWireTime(line_))) {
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

bool LinePoller::Submit(WriteRequest request) {
    std::size_t limit = kDefaultWriteQueue;
    for (const auto& m : modules_) {
        if (m->index != request.module)
            continue;
        const unsigned timeoutMs =
            m->config->writeTimeoutMs ? m->config->writeTimeoutMs : line_.writeTimeoutMs;
        request.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        limit = m->config->writeQueue;
    }
    // Every answer, whoever gives it (the poller, or the queue at once when full or closed), is
    // counted here once.
    health_->writesQueued.fetch_add(1, std::memory_order_relaxed);
    request.done = [health = health_, done = std::move(request.done)](const WriteResult& r) {
        health->writesQueued.fetch_sub(1, std::memory_order_relaxed);
        if (r.outcome == WriteOutcome::Done)
            health->writesDone.fetch_add(1, std::memory_order_relaxed);
        else if (r.outcome != WriteOutcome::Stopped)
            health->writesFailed.fetch_add(1, std::memory_order_relaxed);
        if (done)
            done(r);
    };
    return queue_.Push(std::move(request), limit);
}

void LinePoller::Start() {
    const Clock::time_point now = Clock::now();
    const WallClock::time_point wall = WallClock::now();
    for (const auto& m : modules_)
        snapshots_.Update(m->index, [&](ModuleSnapshot& s) {
            s.line = health_;
            s.stateSince = now;
            s.stateSinceWall = wall;
        });
    thread_ = std::thread([this] { Run(); });
}

void LinePoller::Stop() {
    stop_ = true;
    queue_.Close();
    if (thread_.joinable())
        thread_.join();
}

ModuleLink LinePoller::Target(const State& m) {
    return ModuleLink(&binding_, handle_, m.config->address);
}

std::string LinePoller::Text(uint8_t status) {
    return binding_.ErrorText(status);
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
    std::string text;
    uint32_t handle = 0;
    int32_t code = 0;
    if (::OpenLine(c, binding_, handle, text, &code) != ConnectionOutcome::Opened) {
        // Once per outage, not at every retry.
        if (!openFailureLogged_)
            Log("linka „" + line_.name + "“ nelze otevřít: " + text);
        openFailureLogged_ = true;
        // A code that does not fit a status byte, or a choice the driver was never given, is the
        // driver's "bad call"; the text says what it was.
        openStatus_ = code > 0 && code <= 0xFF ? static_cast<uint8_t>(code) : kDriverBadCall;
        openText_ = text;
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
    binding_.Done(handle_);
    opened_ = false;
    handle_ = 0;
    if (!quiet)
        Log("linka „" + line_.name + "“ zavřena");
}

void LinePoller::Count(uint8_t status) {
    health_->Count(status == kReplyTimeout, Garbled(status));
}

void LinePoller::Failed(State& m, uint8_t status) {
    Count(status);
    ++polls_;
    if (++m.failures >= kFailuresOffline)
        return GoOffline(m, status);
    health_->retries.fetch_add(1, std::memory_order_relaxed);
    // The poll stays due and is tried again at once; the values stay those of the last good read.
    const std::string text = Text(status);
    snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
        s.lastError = status;
        s.lastErrorText = text;
    });
}

void LinePoller::GoOffline(State& m, uint8_t status, std::string text) {
    m.failures = 0;
    if (text.empty())
        text = Text(status);
    const bool was = m.online;
    m.online = false;
    m.counterStep = -1;
    m.nextProbe = Clock::now() + std::chrono::milliseconds(m.config->offlineRetryMs);
    const Clock::time_point now = Clock::now();
    const WallClock::time_point wall = WallClock::now();
    snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
        s.online = false;
        s.lastError = status;
        s.lastErrorText = text;
        if (was) {
            s.stateSince = now;
            s.stateSinceWall = wall;
        }
    });
    if (was || !m.reported)
        Log("modul „" + m.config->name + "“ offline: " + text);
    m.reported = true;
}

void LinePoller::Probe(State& m) {
    ++others_;
    // With no module answering, the fault may be the line's own (a serial adapter unplugged and
    // back, a device that came back under a new node): it is opened afresh before each probe.
    const bool anyOnline =
        std::any_of(modules_.begin(), modules_.end(), [](const auto& s) { return s->online; });
    if (!anyOnline && m.reported) {
        CloseLine(true);
        if (!OpenLine(true))
            return GoOffline(m, openStatus_, openText_);
    }
    const ModuleLink t = Target(m);
    std::string name;
    if (const uint8_t st = t.Identify(name); st != 0) {
        Count(st);
        return GoOffline(m, st);
    }
    const RegisterRun stored = t.ReadRegisters(kStoredRegisters);
    Count(stored.status);
    if (!stored.ok())
        return GoOffline(m, stored.status);
    const std::vector<uint8_t>& v = stored.values;
    const CommSettings comm{v[0], v[1], v[2], v[3]};
    const uint32_t negation = PackBytes(v[4], v[5], v[6], v[7]);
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
        s.readAt = WallClock::now();
        s.lastError = 0;
        s.lastErrorText.clear();
        s.stateSince = now;
        s.stateSinceWall = s.readAt;
    });
    Log("modul „" + m.config->name + "“ online: " + name);
}

void LinePoller::Good(State& m, const std::function<void(ModuleSnapshot&)>& change) {
    m.failures = 0;
    Count(0);
    ++polls_;
    snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
        change(s);
        s.lastGoodRead = Clock::now();
        s.readAt = WallClock::now();
        s.lastError = 0;
        s.lastErrorText.clear();
    });
}

void LinePoller::PollInputs(State& m) {
    const WordRead w = Target(m).ReadInputs();
    if (!w.ok())
        return Failed(m, w.status);
    Next(m.nextInputs, m.config->inputsPeriodMs, Clock::now());
    Good(m, [&](ModuleSnapshot& s) { s.inputs = w.value; });
}

void LinePoller::Between() {
    const Clock::time_point now = Clock::now();
    for (const auto& m : modules_)
        if (m->online && m->nextInputs <= now)
            PollInputs(*m);
}

bool LinePoller::PollDue() const {
    const Clock::time_point now = Clock::now();
    return opened_ &&
           std::any_of(modules_.begin(), modules_.end(), [&](const auto& m) { return m->Due() <= now; });
}

void LinePoller::Poll(State& m) {
    if (!m.online)
        return Probe(m);
    const ModuleLink t = Target(m);
    const Clock::time_point now = Clock::now();

    if (m.hasCounters && m.CounterDue() <= std::min(m.nextInputs, m.nextStatus)) {
        if (m.counterStep < 0) {
            m.counterStep = 0;
            m.cycleStart = m.nextCounters;
            m.cycleRead = now;
            m.cycleReadWall = WallClock::now();
            m.cyclePolls = polls_;
            m.cycleOthers = others_;
        }
        const int n = m.counterStep - 1;
        const WordRead r = n < 0 ? t.ReadRunMask() : t.ReadCounter(n);
        if (!r.ok())
            return Failed(m, r.status);
        (n < 0 ? m.cycleRunMask : m.cycleCounters[static_cast<std::size_t>(n)]) = r.value;
        m.failures = 0;
        m.stepDue = Clock::now();
        if (++m.counterStep <= kCounters) {
            Count(0);
            ++polls_;
        } else {
            m.counterStep = -1;
            m.nextCounters = m.cycleStart;
            Next(m.nextCounters, m.config->countersPeriodMs, now);
            // Each poll is one exchange, so the floor is exact; a probe or a write meanwhile makes
            // exchanges of their own, and such a cycle is not taken.
            if (others_ == m.cycleOthers)
                health_->Cycle(std::chrono::duration_cast<std::chrono::microseconds>(m.stepDue - m.cycleRead),
                               polls_ + 1 - m.cyclePolls);
            Good(m, [&](ModuleSnapshot& s) {
                s.counters = m.cycleCounters;
                s.runMask = m.cycleRunMask;
                s.countersRead = true;
                s.countersReadAt = m.cycleRead;
                s.countersReadAtWall = m.cycleReadWall;
            });
        }
        return;
    }
    if (m.nextInputs <= m.nextStatus)
        return PollInputs(m);
    const WordRead w = t.ReadStatus();
    if (!w.ok())
        return Failed(m, w.status);
    Next(m.nextStatus, m.config->statusPeriodMs, now);
    Good(m, [&](ModuleSnapshot& s) { s.status = w.value; });
}

WriteResult LinePoller::Carry(State& m, const WriteOp& op) {
    const ModuleLink t = Target(m);
    auto failed = [&](uint8_t status) {
        return WriteResult{WriteOutcome::DriverError, status, Text(status)};
    };
    const WriteResult mismatch{WriteOutcome::ReadBackMismatch, 0, "Chyba zápisu dat."};
    const WriteResult done{WriteOutcome::Done, 0, {}};
    // Inputs that fall due while a write runs are read between its exchanges.
    auto step = [&](WordRead r) {
        Between();
        return r;
    };

    switch (op.kind) {
    case WriteKind::RunBits: {
        WordRead r = step(t.ReadRunMask());
        if (!r.ok())
            return failed(r.status);
        const uint32_t mask = (r.value & ~op.mask) | (op.value & op.mask);
        if (r = step(t.WriteRunMask(mask)); !r.ok())
            return failed(r.status);
        if (r = step(t.ReadRunMask()); !r.ok())
            return failed(r.status);
        if (r.value != mask)
            return mismatch;
        m.cycleRunMask = mask;
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) { s.runMask = mask; });
        return done;
    }
    case WriteKind::Clear:
    case WriteKind::Preset: {
        const uint32_t counters = op.kind == WriteKind::Clear ? op.mask : uint32_t{1} << op.counter;
        WordRead r = step(t.ReadRunMask());
        if (!r.ok())
            return failed(r.status);
        const uint32_t running = r.value;
        // A running counter's value before a clear tells a clear the module ignored from one it took.
        std::array<uint32_t, kCounters> before{};
        for (int n = 0; n < kCounters; ++n) {
            if (op.kind != WriteKind::Clear || !((counters & running) >> n & 1u))
                continue;
            if (r = step(t.ReadCounter(n)); !r.ok())
                return failed(r.status);
            before[static_cast<std::size_t>(n)] = r.value;
        }
        r = step(op.kind == WriteKind::Clear ? t.ClearCounters(op.mask)
                                             : t.PresetCounter(op.counter, op.value));
        if (!r.ok())
            return failed(r.status);
        std::array<uint32_t, kCounters> values{};
        for (int n = 0; n < kCounters; ++n) {
            if (!(counters >> n & 1u))
                continue;
            if (r = step(t.ReadCounter(n)); !r.ok())
                return failed(r.status);
            const auto i = static_cast<std::size_t>(n);
            const bool runs = running >> n & 1u;
            if (op.kind == WriteKind::Clear ? !ClearTook(r.value, before[i], runs)
                                            : !PresetTook(r.value, op.value, runs))
                return mismatch;
            values[i] = r.value;
            // A counter cycle in progress must not put back what it read before the write.
            m.cycleCounters[i] = r.value;
        }
        m.cycleRunMask = running;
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
        std::array<RegisterWrite, kNegationRegisters.size()> writes{};
        for (std::size_t i = 0; i < writes.size(); ++i)
            writes[i] = {kNegationRegisters[i], static_cast<uint8_t>(op.value >> (8 * i))};
        const RegisterRun run = t.WriteRegisters(writes, [&](std::size_t, RegisterStep, uint8_t) {
            Between();
            return true;
        });
        if (run.end == RegisterEnd::Failed)
            return failed(run.status);
        if (run.end == RegisterEnd::Mismatch)
            return mismatch;
        const WordRead in = t.ReadInputs();
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
            s.negation = op.value;
            if (in.ok())
                s.inputs = in.value;
        });
        return done;
    }
    case WriteKind::StatusClear: {
        // Bits latched since the last status poll are read, and published, before they are cleared.
        WordRead w = step(t.ReadStatus());
        if (!w.ok())
            return failed(w.status);
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) { s.status = w.value; });
        if (w = step(t.ClearStatus()); !w.ok())
            return failed(w.status);
        if (w = t.ReadStatus(); !w.ok())
            return failed(w.status);
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) { s.status = w.value; });
        return done;
    }
    }
    return failed(kDriverBadCall);
}

void LinePoller::Reread(State& m, const WriteOp& op) {
    // After a failed or partial write the module may hold part of it: the snapshot shows what it holds.
    const ModuleLink t = Target(m);
    switch (op.kind) {
    case WriteKind::Negation:
        if (const RegisterRun run = t.ReadRegisters(kNegationRegisters); run.ok()) {
            const std::vector<uint8_t>& v = run.values;
            snapshots_.Update(m.index,
                              [&](ModuleSnapshot& s) { s.negation = PackBytes(v[0], v[1], v[2], v[3]); });
        }
        return;
    case WriteKind::RunBits:
    case WriteKind::Clear:
    case WriteKind::Preset: {
        const uint32_t counters = op.kind == WriteKind::RunBits  ? 0
                                  : op.kind == WriteKind::Preset ? uint32_t{1} << op.counter
                                                                 : op.mask;
        const WordRead run = t.ReadRunMask();
        if (!run.ok())
            return;
        std::array<uint32_t, kCounters> values{};
        for (int n = 0; n < kCounters; ++n) {
            if (!(counters >> n & 1u))
                continue;
            const WordRead r = t.ReadCounter(n);
            if (!r.ok())
                return;
            values[static_cast<std::size_t>(n)] = r.value;
            m.cycleCounters[static_cast<std::size_t>(n)] = r.value;
        }
        snapshots_.Update(m.index, [&](ModuleSnapshot& s) {
            s.runMask = run.value;
            for (int n = 0; n < kCounters; ++n)
                if (counters >> n & 1u)
                    s.counters[static_cast<std::size_t>(n)] = values[static_cast<std::size_t>(n)];
        });
        m.cycleRunMask = run.value;
        return;
    }
    case WriteKind::StatusClear:
        if (const WordRead w = t.ReadStatus(); w.ok())
            snapshots_.Update(m.index, [&](ModuleSnapshot& s) { s.status = w.value; });
        return;
    }
}

void LinePoller::Serve(WriteRequest& request) {
    ++others_;
    WriteResult result{WriteOutcome::Done, 0, {}};
    State* m = nullptr;
    for (auto& s : modules_)
        if (s->index == request.module)
            m = s.get();
    if (Clock::now() > request.deadline) {
        result = {WriteOutcome::Expired, 0, "zápis čekal ve frontě déle než write-timeout"};
    } else if (!m || !opened_ || !m->online) {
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
            if (result.outcome == WriteOutcome::Done || result.outcome == WriteOutcome::DriverError ||
                result.outcome == WriteOutcome::ReadBackMismatch)
                Count(result.status);
            if (result.outcome != WriteOutcome::Done) {
                if (m->online)
                    Reread(*m, op);
                break;
            }
        }
    }
    if (request.done)
        request.done(result);
}

void LinePoller::Run() {
    std::size_t turn = 0; // round-robin start, so that equal due times share the bus
    Clock::time_point retryOpen{};
    unsigned openRetryMs = 5000;
    std::string shownOpenText; // the cause the snapshots show
    for (const auto& m : modules_)
        openRetryMs = std::min(openRetryMs, m->config->offlineRetryMs);
    // The heartbeat is cleared while the poller waits: a long wait is no lack of progress.
    auto wait = [this](Clock::time_point until) {
        busySince_ = 0;
        queue_.WaitUntil(until);
    };
    // At most one write request between two polls while polls are due, so that a burst of writes
    // does not starve the reads.
    bool wrote = false;
    while (!stop_) {
        busySince_ = Clock::now().time_since_epoch().count();
        WriteRequest request;
        if ((!wrote || !PollDue()) && queue_.TryPop(request)) {
            Serve(request);
            wrote = true;
            continue;
        }
        if (!opened_) {
            if (Clock::now() >= retryOpen && !OpenLine(false)) {
                retryOpen = Clock::now() + std::chrono::milliseconds(openRetryMs);
                // The cause as the driver gives it, again when it changes (the device appeared but
                // the driver refuses its settings).
                const bool changed = openText_ != shownOpenText;
                shownOpenText = openText_;
                for (const auto& m : modules_)
                    if (!m->reported || changed) {
                        snapshots_.Update(m->index, [this](ModuleSnapshot& s) {
                            s.online = false;
                            s.lastError = openStatus_;
                            s.lastErrorText = openText_;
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
        wrote = false;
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
