#include "Gateway.h"

#include "Log.h"

namespace trivexd {

namespace {

mqtt::ModuleState MqttState(const ModuleSnapshot& s) {
    mqtt::ModuleState m;
    m.online = s.online;
    m.valuesRead = s.lastGoodRead != Clock::time_point{};
    m.identification = s.moduleName;
    m.hasCounters = s.hasCounters;
    m.countersRead = s.countersRead;
    m.inputs = s.inputs;
    m.counters = s.counters;
    m.runMask = s.runMask;
    m.status = s.status;
    m.negation = s.negation;
    return m;
}

WriteOp Op(const mqtt::Command& c) {
    WriteOp op;
    switch (c.kind) {
    case mqtt::CommandKind::RunBits:
        op.kind = WriteKind::RunBits;
        break;
    case mqtt::CommandKind::Clear:
        op.kind = WriteKind::Clear;
        break;
    case mqtt::CommandKind::Preset:
        op.kind = WriteKind::Preset;
        break;
    case mqtt::CommandKind::Negation:
        op.kind = WriteKind::Negation;
        break;
    case mqtt::CommandKind::StatusClear:
        op.kind = WriteKind::StatusClear;
        break;
    }
    op.mask = c.mask;
    op.value = c.value;
    op.counter = c.counter;
    return op;
}

mqtt::Outcome Outcome(WriteOutcome o) {
    switch (o) {
    case WriteOutcome::Done:
        return mqtt::Outcome::Done;
    case WriteOutcome::DriverError:
        return mqtt::Outcome::DriverError;
    case WriteOutcome::ReadBackMismatch:
        return mqtt::Outcome::ReadBackMismatch;
    case WriteOutcome::Stopped:
        return mqtt::Outcome::Stopped;
    case WriteOutcome::Busy:
        return mqtt::Outcome::Busy;
    case WriteOutcome::Expired:
        return mqtt::Outcome::Expired;
    }
    return mqtt::Outcome::DriverError;
}

} // namespace

Gateway::Gateway(GatewayConfig config) : config_(std::move(config)), snapshots_(config_.modules.size()) {
    for (std::size_t line = 0; line < config_.lines.size(); ++line) {
        std::vector<std::size_t> modules;
        for (std::size_t m = 0; m < config_.modules.size(); ++m)
            if (config_.modules[m].lineIndex == line)
                modules.push_back(m);
        pollers_.push_back(std::make_unique<LinePoller>(config_, line, std::move(modules), snapshots_));
    }
}

Gateway::~Gateway() {
    Stop();
}

bool Gateway::Start(std::string& error) {
    server_ =
        std::make_unique<ModbusServer>(config_, snapshots_, [this](WriteRequest r) { Submit(std::move(r)); });
    if (!server_->Start(error)) {
        server_.reset();
        return false;
    }
    if (config_.mqtt.enabled) {
        std::vector<mqtt::ModuleInfo> modules;
        for (const ModuleConfig& m : config_.modules)
            modules.push_back({m.name, m.writes});
        mqtt_ = std::make_unique<mqtt::MqttBridge>(
            config_.mqtt, std::move(modules),
            [this](std::size_t module, const mqtt::Command& c,
                   std::function<void(const mqtt::CommandResult&)> done) {
                WriteRequest r;
                r.module = module;
                r.ops.push_back(Op(c));
                r.done = [done = std::move(done)](const WriteResult& w) {
                    done({Outcome(w.outcome), w.status, w.text});
                };
                Submit(std::move(r));
            },
            [](const std::string& line) { Log(line); });
        if (!mqtt_->Start(error)) {
            mqtt_.reset();
            server_->Stop();
            server_.reset();
            return false;
        }
        // Every module once, so that one that never answers is reported offline too.
        for (std::size_t m = 0; m < snapshots_.Size(); ++m)
            mqtt_->Update(m, MqttState(snapshots_.Get(m)));
        snapshots_.AddObserver([bridge = mqtt_.get()](std::size_t m, const ModuleSnapshot& s) {
            bridge->Update(m, MqttState(s));
        });
    }
    for (auto& p : pollers_)
        p->Start();
    Log("Modbus TCP server naslouchá na " + config_.server.listen + ":" + std::to_string(server_->Port()));
    return true;
}

void Gateway::Stop() {
    for (auto& p : pollers_)
        p->Stop();
    // After the pollers: the writes they answered Stopped still get their results.
    if (mqtt_)
        mqtt_->Stop();
    if (server_)
        server_->Stop();
}

void Gateway::Submit(WriteRequest request) {
    const std::size_t line = config_.modules.at(request.module).lineIndex;
    pollers_.at(line)->Submit(std::move(request));
}

} // namespace trivexd
