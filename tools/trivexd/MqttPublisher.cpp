#include "MqttPublisher.h"

#include "MqttPayload.h"

#include <iterator>
#include <optional>
#include <utility>

namespace trivexd::mqtt {

namespace {

std::string DiscoveryKey(const ModuleSnapshot& s) {
    return s.moduleName + (s.hasCounters ? "|c" : "|-");
}

} // namespace

MqttPublisher::MqttPublisher(MqttConfig config, std::string gatewayId, std::vector<std::string> modules,
                             Send send)
    : config_(std::move(config)), gatewayId_(std::move(gatewayId)), modules_(std::move(modules)),
      entities_(modules_.size()), writes_(modules_.size(), false), send_(std::move(send)),
      published_(modules_.size()), pending_(modules_.size()), hasPending_(modules_.size(), false),
      cleared_(modules_.size(), false) {}

void MqttPublisher::Describe(std::size_t module, const ModuleEntities& entities, bool writes) {
    if (module >= modules_.size())
        return;
    entities_[module] = entities;
    writes_[module] = writes;
}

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

void MqttPublisher::AwaitManifest(Clock::duration settle) {
    std::lock_guard lock(mutex_);
    manifest_ = awaiting_ = true;
    settle_ = settle;
}

void MqttPublisher::Previous(const std::string& payload) {
    {
        std::lock_guard lock(mutex_);
        if (!awaiting_ || previousIn_)
            return;
        previousIn_ = true;
        previous_ = payload;
        kicked_ = true;
    }
    wake_.notify_one();
}

void MqttPublisher::AwaitOthers() {
    std::lock_guard lock(othersMutex_);
    othersIn_ = false;
}

void MqttPublisher::OthersIn() {
    {
        std::lock_guard lock(othersMutex_);
        othersIn_ = true;
    }
    {
        std::lock_guard lock(mutex_);
        kicked_ = true;
    }
    wake_.notify_one();
}

void MqttPublisher::OtherManifest(const std::string& gatewayId, const std::string& payload) {
    std::set<std::string> topics;
    for (auto& [name, listed] : ParseManifest(payload, config_.prefix, gatewayId))
        topics.merge(listed);
    std::lock_guard lock(othersMutex_);
    if (topics.empty())
        others_.erase(gatewayId);
    else
        others_[gatewayId] = std::move(topics);
}

void MqttPublisher::Cleared(const std::string& module) {
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < modules_.size(); ++i)
            if (modules_[i] == module)
                cleared_[i] = kicked_ = true;
    }
    wake_.notify_one();
}

void MqttPublisher::Reconnected() {
    {
        std::lock_guard lock(mutex_);
        // A link lost within the wait may not have brought the previous run's manifest: the next
        // connection gets the whole wait again.
        if (awaiting_)
            awaitUntil_ = now_() + settle_;
        fresh_ = true;
        kicked_ = true;
        ++reconnects_;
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

Clock::time_point MqttPublisher::NextWake(Clock::time_point now) const {
    // Every second at the latest, for the diagnostics' heartbeat. A deadline already passed is a
    // message the client did not take: that tick tries it again, instead of a wait that ends at once.
    auto next = now + std::chrono::seconds(1);
    const auto sooner = [&](Clock::time_point t) {
        if (t > now)
            next = std::min(next, t);
    };
    if (config_.heartbeatS > 0)
        for (const Published& p : published_)
            if (p.known && p.inputs && p.state.online)
                sooner(p.lastInputs + std::chrono::seconds(config_.heartbeatS));
    if (awaiting_ && awaitUntil_ != Clock::time_point{})
        sooner(awaitUntil_);
    return next;
}

void MqttPublisher::Run(const std::function<bool()>& connected) {
    std::unique_lock lock(mutex_);
    bool up = true; // as far as the last round knew
    uint64_t reconnects = reconnects_;
    for (;;) {
        if (up) {
            const Clock::time_point now = now_();
            wake_.wait_for(lock, NextWake(now) - now, [&] { return stop_ || kicked_; });
        } else {
            // Without a connection nothing is due: the pending snapshots wait, newest only, and the
            // heartbeat with them, until the next connection says so.
            wake_.wait(lock, [&] { return stop_ || reconnects_ != reconnects; });
        }
        if (stop_)
            return;
        kicked_ = false;
        reconnects = reconnects_;
        lock.unlock();
        up = connected();
        if (up)
            Round(now_());
        lock.lock();
    }
}

void MqttPublisher::Round(Clock::time_point now) {
    // Take the newest snapshots, then publish without the lock so that no poller waits on the
    // broker.
    bool fresh;
    std::vector<std::pair<std::size_t, ModuleSnapshot>> taken;
    std::vector<bool> again;
    std::optional<std::string> previous;
    {
        std::lock_guard lock(mutex_);
        if (awaiting_) {
            // Until the previous run's manifest is in, nothing it lists may be published or cleared.
            if (!previousIn_ && (awaitUntil_ == Clock::time_point{} || now < awaitUntil_))
                return;
            awaiting_ = false;
            previous = std::move(previous_);
        }
        fresh = fresh_;
        fresh_ = false;
        again = std::exchange(cleared_, std::vector<bool>(modules_.size(), false));
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (hasPending_[i]) {
                taken.emplace_back(i, std::move(pending_[i]));
                hasPending_[i] = false;
            }
        }
    }
    if (previous)
        Adopt(*previous);
    if (fresh) {
        send_(GatewayAvailabilityTopic(config_.prefix), "online", true);
        if (!config_.discoveryPrefix.empty()) {
            const Message gateway = GatewayDiscovery(config_.discoveryPrefix, config_.prefix, gatewayId_);
            send_(gateway.topic, gateway.payload, true);
        }
        manifestSent_.clear();
    }
    ClearOrphans();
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
            PublishModule(i, fresh || again[i], now);
    PublishManifest();
}

void MqttPublisher::Adopt(const std::string& manifest) {
    for (auto& [name, topics] : ParseManifest(manifest, config_.prefix, gatewayId_)) {
        std::size_t i = 0;
        while (i < modules_.size() && modules_[i] != name)
            ++i;
        // A module still configured clears what it no longer publishes itself, once it knows.
        if (i < modules_.size()) {
            published_[i].owned.insert(topics.begin(), topics.end());
            published_[i].tidy = false;
        } else
            orphans_[name].insert(topics.begin(), topics.end());
    }
}

void MqttPublisher::ClearOrphans() {
    if (orphans_.empty())
        return;
    std::set<std::string> theirs;
    {
        std::lock_guard lock(othersMutex_);
        if (!othersIn_)
            return;
        for (const auto& [id, topics] : others_)
            theirs.insert(topics.begin(), topics.end());
    }
    for (auto m = orphans_.begin(); m != orphans_.end();) {
        std::set<std::string>& topics = m->second;
        for (auto t = topics.begin(); t != topics.end();)
            t = theirs.count(*t) ? topics.erase(t) : std::next(t);
        // The availability last: the gateway that has the module now republishes it whole when it
        // sees its availability emptied, which must come after everything else cleared.
        const std::string availability = ModuleTopic(config_.prefix, m->first, "availability");
        for (auto t = topics.begin(); t != topics.end();)
            t = *t != availability && send_(*t, "", true) ? topics.erase(t) : std::next(t);
        if (topics.size() == 1 && *topics.begin() == availability && send_(availability, "", true))
            topics.clear();
        m = topics.empty() ? orphans_.erase(m) : std::next(m);
    }
}

void MqttPublisher::PublishManifest() {
    if (!manifest_)
        return;
    // Topics not yet cleared stay listed, so that the next run clears them if this one cannot.
    Owned owned = orphans_;
    for (std::size_t i = 0; i < modules_.size(); ++i)
        owned[modules_[i]] = published_[i].owned;
    std::string payload = ManifestPayload(gatewayId_, owned);
    if (payload != manifestSent_ && send_(ManifestTopic(config_.prefix, gatewayId_), payload, true))
        manifestSent_ = std::move(payload);
}

bool MqttPublisher::Retain(Published& p, const std::string& topic, const std::string& payload) {
    if (!send_(topic, payload, true))
        return false;
    p.owned.insert(topic);
    return true;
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
        for (const Message& m : DiscoveryDocuments(
                 {config_.discoveryPrefix, config_.prefix, gatewayId_, name, s, &entities_[i], writes_[i]})) {
            Retain(p, m.topic, m.payload);
            topics.insert(m.topic);
        }
        p.discovery = std::move(topics);
        p.discoveryKey = DiscoveryKey(s);
        p.tidy = false;
    }
    // What the module no longer has (the counters of a model without them, entities of another
    // discovery prefix, what a previous run listed) is removed: an empty retained message. Only
    // when that can have changed, not at every new value.
    if (!p.tidy || force || p.tidyCounters != s.hasCounters) {
        std::set<std::string> keep = p.discovery;
        for (const char* leaf : {"availability", "inputs", "status", "diagnostics"})
            keep.insert(ModuleTopic(config_.prefix, name, leaf));
        if (s.hasCounters)
            keep.insert(ModuleTopic(config_.prefix, name, "counters"));
        p.tidy = true;
        p.tidyCounters = s.hasCounters;
        for (auto t = p.owned.begin(); t != p.owned.end();) {
            if (keep.count(*t)) {
                ++t;
            } else if (send_(*t, "", true)) {
                t = p.owned.erase(t);
            } else {
                p.tidy = false; // not taken: again in the next round
                ++t;
            }
        }
        if (!p.owned.count(ModuleTopic(config_.prefix, name, "counters")))
            p.counters = false;
    }

    if (!p.availability)
        p.availability =
            Retain(p, ModuleTopic(config_.prefix, name, "availability"), AvailabilityPayload(s.online));
    // At once when the module's state or error changes; the age and the line's figures with the
    // heartbeat.
    const std::string diagnostics =
        std::string(s.online ? "1" : "0") + "|" + s.lastErrorText + "|" + s.moduleName + (s.line ? "|l" : "");
    const bool due =
        config_.heartbeatS > 0 && now - p.lastDiagnostics >= std::chrono::seconds(config_.heartbeatS);
    if (force || diagnostics != p.diagnostics || due) {
        if (Retain(p, ModuleTopic(config_.prefix, name, "diagnostics"), DiagnosticsPayload(s, now))) {
            p.diagnostics = diagnostics;
            p.lastDiagnostics = now;
        }
    }
    // Zeros that were never read would look like values to a historian.
    if (s.lastGoodRead == Clock::time_point{})
        return;
    // The values of an offline module are its last read, not a fresh one: no heartbeat for them.
    const bool heartbeat =
        s.online && config_.heartbeatS > 0 && now - p.lastInputs >= std::chrono::seconds(config_.heartbeatS);
    const ReadTime read{s.readAt, DataAgeMs(s, now).value_or(0)};
    if (!p.inputs || heartbeat) {
        if (Retain(p, ModuleTopic(config_.prefix, name, "inputs"), InputsPayload(s.inputs, read))) {
            p.inputs = true;
            p.lastInputs = now;
        }
    }
    if (s.hasCounters && s.countersRead && !p.counters) {
        const ReadTime cycle{s.countersReadAtWall, AgeMs(s.countersReadAt, now).value_or(0)};
        p.counters = Retain(p, ModuleTopic(config_.prefix, name, "counters"), CountersPayload(s, cycle));
        if (p.counters) {
            p.sentCounters = s.counters;
            p.sentRunMask = s.runMask;
        }
    }
    if (!p.status)
        p.status = Retain(p, ModuleTopic(config_.prefix, name, "status"), StatusPayload(s.status, read));
}

} // namespace trivexd::mqtt
