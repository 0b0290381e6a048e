#include "MqttPublisher.h"

#include "MqttPayload.h"

namespace trivexd::mqtt {

namespace {

std::string DiscoveryKey(const ModuleSnapshot& s) {
    return s.moduleName + (s.hasCounters ? "|c" : "|-");
}

} // namespace

MqttPublisher::MqttPublisher(MqttConfig config, std::string clientId, std::vector<std::string> modules,
                             Send send)
    : config_(std::move(config)), clientId_(std::move(clientId)), modules_(std::move(modules)),
      send_(std::move(send)), published_(modules_.size()), pending_(modules_.size()),
      hasPending_(modules_.size(), false) {}

MqttPublisher::~MqttPublisher() {
    Stop();
}

void MqttPublisher::Update(std::size_t module, const ModuleSnapshot& snapshot) {
    if (module >= pending_.size())
        return;
    {
        std::lock_guard lock(mutex_);
        pending_[module] = snapshot;
        hasPending_[module] = true;
        kicked_ = true;
    }
    wake_.notify_one();
}

void MqttPublisher::Reconnected() {
    {
        std::lock_guard lock(mutex_);
        fresh_ = true;
        kicked_ = true;
    }
    wake_.notify_one();
}

void MqttPublisher::Start(std::function<bool()> connected) {
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this, connected = std::move(connected)] { Run(connected); });
}

void MqttPublisher::Stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

Clock::time_point MqttPublisher::NextHeartbeat(Clock::time_point now) const {
    auto next = now + std::chrono::seconds(1);
    if (config_.heartbeatS > 0)
        for (const Published& p : published_)
            if (p.known && p.inputs && p.state.online)
                next = std::min(next, p.lastInputs + std::chrono::seconds(config_.heartbeatS));
    return next;
}

void MqttPublisher::Run(const std::function<bool()>& connected) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_until(lock, NextHeartbeat(Clock::now()), [&] { return stop_ || kicked_; });
        if (stop_)
            return;
        kicked_ = false;
        lock.unlock();
        // Without a connection the pending snapshots wait, newest only.
        if (connected())
            Round(Clock::now());
        lock.lock();
    }
}

void MqttPublisher::Round(Clock::time_point now) {
    // Take the newest snapshots, then publish without the lock so that no poller waits on the
    // broker.
    bool fresh;
    std::vector<std::pair<std::size_t, ModuleSnapshot>> taken;
    {
        std::lock_guard lock(mutex_);
        fresh = fresh_;
        fresh_ = false;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (hasPending_[i]) {
                taken.emplace_back(i, std::move(pending_[i]));
                hasPending_[i] = false;
            }
        }
    }
    if (fresh)
        send_(GatewayAvailabilityTopic(config_.prefix), "online", true);
    for (auto& [i, s] : taken) {
        Published& p = published_[i];
        if (p.known) {
            p.inputs = p.inputs && p.state.inputs == s.inputs;
            if (s.countersReadAt != p.state.countersReadAt)
                p.counters = p.counters && p.sentCounters == s.counters && p.sentRunMask == s.runMask;
            p.status = p.status && p.state.status == s.status;
            p.availability = p.availability && p.state.online == s.online;
        }
        p.known = true;
        p.state = std::move(s);
    }
    for (std::size_t i = 0; i < published_.size(); ++i)
        if (published_[i].known)
            PublishModule(i, fresh, now);
}

void MqttPublisher::PublishModule(std::size_t i, bool force, Clock::time_point now) {
    Published& p = published_[i];
    const ModuleSnapshot& s = p.state;
    const std::string& name = modules_[i];
    if (force)
        p.inputs = p.counters = p.status = p.availability = false;

    // Before the module first answered its documents would lack the model and firmware, and be sent
    // again moments later with them.
    if (!config_.discoveryPrefix.empty() && !s.moduleName.empty() &&
        (force || p.discoveryKey != DiscoveryKey(s))) {
        std::set<std::string> topics;
        for (const Message& m :
             DiscoveryDocuments({config_.discoveryPrefix, config_.prefix, clientId_, name, s})) {
            send_(m.topic, m.payload, true);
            topics.insert(m.topic);
        }
        // Entities the module no longer has (counters on a module without them) are removed.
        for (const std::string& old : p.discovery)
            if (!topics.count(old))
                send_(old, "", true);
        p.discovery = std::move(topics);
        p.discoveryKey = DiscoveryKey(s);
    }
    if (!p.availability)
        p.availability =
            send_(ModuleTopic(config_.prefix, name, "availability"), AvailabilityPayload(s.online), true);
    // Zeros that were never read would look like values to a historian.
    if (s.lastGoodRead == Clock::time_point{})
        return;
    // The values of an offline module are its last read, not a fresh one: no heartbeat for them.
    const bool heartbeat =
        s.online && config_.heartbeatS > 0 && now - p.lastInputs >= std::chrono::seconds(config_.heartbeatS);
    const ReadTime read{s.readAt, DataAgeMs(s, now)};
    if (!p.inputs || heartbeat) {
        if (send_(ModuleTopic(config_.prefix, name, "inputs"), InputsPayload(s.inputs, read), true)) {
            p.inputs = true;
            p.lastInputs = now;
        }
    }
    if (s.hasCounters && s.countersRead && !p.counters) {
        const ReadTime cycle{s.countersReadAtWall, AgeMs(s.countersReadAt, now)};
        p.counters = send_(ModuleTopic(config_.prefix, name, "counters"), CountersPayload(s, cycle), true);
        if (p.counters) {
            p.sentCounters = s.counters;
            p.sentRunMask = s.runMask;
        }
    }
    if (!p.status)
        p.status = send_(ModuleTopic(config_.prefix, name, "status"), StatusPayload(s.status, read), true);
}

} // namespace trivexd::mqtt
