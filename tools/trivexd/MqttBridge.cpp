#include "MqttBridge.h"

#include "MqttPayload.h"

#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <unistd.h>

namespace trivexd::mqtt {

using Clock = std::chrono::steady_clock;

// Results may come back from a line after the bridge stopped; they then go nowhere.
struct MqttBridge::Responder {
    std::mutex mutex;
    mosquitto* mosq = nullptr;
    int qos = 1;

    void Send(const std::string& topic, const std::string& payload, const std::string& correlation) {
        std::lock_guard lock(mutex);
        if (!mosq)
            return;
        mosquitto_property* props = nullptr;
        if (!correlation.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          uint16_t(correlation.size()));
        mosquitto_publish_v5(mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), qos, false,
                             props);
        mosquitto_property_free_all(&props);
    }
};

namespace {

std::once_flag libInit;

std::string HostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0])
        return "localhost";
    return buf;
}

std::string ModuleKey(const ModuleState& s) {
    return s.identification + (s.hasCounters ? "|c" : "|-");
}

} // namespace

MqttBridge::MqttBridge(MqttConfig config, std::vector<ModuleInfo> modules, SubmitCommand submit, Log log)
    : config_(std::move(config)), modules_(std::move(modules)), submit_(std::move(submit)),
      log_(std::move(log)), responder_(std::make_shared<Responder>()), pending_(modules_.size()),
      hasPending_(modules_.size(), false), published_(modules_.size()) {
    clientId_ = config_.clientId.empty() ? "trivexd-" + HostName() : config_.clientId;
    if (!log_)
        log_ = [](const std::string&) {};
}

MqttBridge::~MqttBridge() {
    Stop();
}

bool MqttBridge::Start(std::string& error) {
    for (const ModuleInfo& m : modules_) {
        if (!ValidTopicLevel(m.name) || m.name == "gateway") {
            error = "název modulu „" + m.name + "“ nelze použít jako úroveň tématu MQTT";
            return false;
        }
    }
    std::call_once(libInit, [] { mosquitto_lib_init(); });
    mosq_ = mosquitto_new(clientId_.c_str(), true, this);
    if (!mosq_) {
        error = "klienta MQTT nelze vytvořit";
        return false;
    }
    auto fail = [&](const std::string& what, int rc) {
        error = what + ": " + mosquitto_strerror(rc);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    };
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, &MqttBridge::OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttBridge::OnDisconnect);
    mosquitto_message_v5_callback_set(mosq_, &MqttBridge::OnMessage);
    mosquitto_publish_v5_callback_set(mosq_, &MqttBridge::OnPublish);
    const std::string will = GatewayAvailabilityTopic(config_.prefix);
    if (int rc = mosquitto_will_set_v5(mosq_, will.c_str(), 7, "offline", config_.qos, true, nullptr))
        return fail("poslední vůli nelze nastavit", rc);
    if (!config_.username.empty()) {
        if (int rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                               config_.password.empty() ? nullptr : config_.password.c_str()))
            return fail("přihlašovací údaje nelze nastavit", rc);
    }
    if (!config_.caFile.empty()) {
        if (int rc = mosquitto_tls_set(mosq_, config_.caFile.c_str(), nullptr,
                                       config_.certFile.empty() ? nullptr : config_.certFile.c_str(),
                                       config_.keyFile.empty() ? nullptr : config_.keyFile.c_str(), nullptr))
            return fail("TLS nelze nastavit (ca-file, cert-file, key-file)", rc);
    }
    mosquitto_threaded_set(mosq_, true);
    {
        std::lock_guard lock(responder_->mutex);
        responder_->mosq = mosq_;
        responder_->qos = config_.qos;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
        netStop_ = false;
    }
    network_ = std::thread([this] { Network(); });
    thread_ = std::thread([this] { Run(); });
    started_ = true;
    return true;
}

// libmosquitto's own loop thread gives up for good after some failures (a refused first connect,
// a TLS error); this one keeps trying, with back-off, until the bridge stops.
void MqttBridge::Network() {
    bool first = true;
    bool linked = false;
    int delayS = 1;
    std::unique_lock lock(mutex_);
    while (!netStop_) {
        lock.unlock();
        int rc = MOSQ_ERR_SUCCESS;
        if (!linked) {
            rc = first ? mosquitto_connect_bind_async(mosq_, config_.host.c_str(), config_.port,
                                                      config_.keepAliveS, nullptr)
                       : mosquitto_reconnect_async(mosq_);
            first = false;
            linked = rc == MOSQ_ERR_SUCCESS;
        }
        if (linked) {
            rc = mosquitto_loop(mosq_, 200, 1);
            linked = rc == MOSQ_ERR_SUCCESS;
        }
        lock.lock();
        if (linked) {
            if (connected_)
                delayS = 1;
            continue;
        }
        if (connected_) {
            connected_ = false;
            lossLogged_ = true;
            lock.unlock();
            log_("MQTT: spojení s brokerem " + config_.host + ":" + std::to_string(config_.port) +
                 " ztraceno, zkouším znovu");
            lock.lock();
        } else if (!lossLogged_) {
            lossLogged_ = true;
            const std::string why =
                rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
            lock.unlock();
            log_("MQTT: broker " + config_.host + ":" + std::to_string(config_.port) + " nedostupný (" + why +
                 "), zkouším znovu");
            lock.lock();
        }
        if (netStop_)
            break;
        netWake_.wait_for(lock, std::chrono::seconds(delayS), [&] { return netStop_; });
        delayS = std::min(delayS * 2, config_.reconnectMaxS);
    }
}

void MqttBridge::Stop() {
    if (!started_)
        return;
    started_ = false;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    {
        std::lock_guard lock(responder_->mutex);
        responder_->mosq = nullptr;
    }
    bool connected;
    {
        std::lock_guard lock(mutex_);
        connected = connected_;
    }
    if (connected) {
        // A clean end sends no will: say it ourselves, before the disconnect that follows it.
        const std::string topic = GatewayAvailabilityTopic(config_.prefix);
        int mid = 0;
        if (mosquitto_publish_v5(mosq_, &mid, topic.c_str(), 7, "offline", config_.qos, true, nullptr) ==
            MOSQ_ERR_SUCCESS) {
            // Publications beyond the broker's in-flight window wait in a queue that the disconnect
            // would overtake.
            std::unique_lock lock(mutex_);
            netWake_.wait_for(lock, std::chrono::seconds(2),
                              [&] { return !connected_ || stopPublished_.count(mid) > 0; });
        }
        mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // The network thread sends both and sees the link end; bounded in case the broker is stuck.
        std::unique_lock lock(mutex_);
        netWake_.wait_for(lock, std::chrono::seconds(2), [&] { return !connected_; });
    }
    {
        std::lock_guard lock(mutex_);
        netStop_ = true;
    }
    netWake_.notify_all();
    network_.join();
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
}

void MqttBridge::Update(std::size_t module, const ModuleState& state) {
    if (module >= pending_.size())
        return;
    {
        std::lock_guard lock(mutex_);
        pending_[module] = state;
        hasPending_[module] = true;
        kicked_ = true;
    }
    wake_.notify_one();
}

bool MqttBridge::Connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

void MqttBridge::OnConnect(mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
    auto* b = static_cast<MqttBridge*>(self);
    if (rc != 0) {
        // Once per reason, not once per retry.
        bool log;
        {
            std::lock_guard lock(b->mutex_);
            log = b->lastRefusal_ != rc;
            b->lastRefusal_ = rc;
            b->lossLogged_ = true;
        }
        if (log)
            b->log_("MQTT: broker odmítl spojení: " + std::string(mosquitto_reason_string(rc)));
        return;
    }
    mosquitto_subscribe_v5(mosq, nullptr, CommandFilter(b->config_.prefix).c_str(), b->config_.qos, 0,
                           nullptr);
    {
        std::lock_guard lock(b->mutex_);
        b->connected_ = true;
        b->reconnected_ = true;
        b->kicked_ = true;
        b->lossLogged_ = false;
        b->lastRefusal_ = 0;
    }
    b->log_("MQTT: připojeno k brokeru " + b->config_.host + ":" + std::to_string(b->config_.port));
    b->wake_.notify_one();
}

void MqttBridge::OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
    auto* b = static_cast<MqttBridge*>(self);
    bool was;
    {
        std::lock_guard lock(b->mutex_);
        was = b->connected_;
        b->connected_ = false;
        b->lossLogged_ = b->lossLogged_ || was;
    }
    if (was && !b->StopRequested())
        b->log_("MQTT: spojení s brokerem " + b->config_.host + ":" + std::to_string(b->config_.port) +
                " ztraceno, zkouším znovu");
    b->netWake_.notify_all();
}

void MqttBridge::OnPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    auto* b = static_cast<MqttBridge*>(self);
    {
        std::lock_guard lock(b->mutex_);
        // Only the last words of a stop are waited for.
        if (!b->stop_)
            return;
        b->stopPublished_.insert(mid);
    }
    b->netWake_.notify_all();
}

void MqttBridge::OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                           const mosquitto_property* props) {
    static_cast<MqttBridge*>(self)->HandleCommand(msg, props);
}

void MqttBridge::HandleCommand(const mosquitto_message* msg, const mosquitto_property* props) {
    // A retained command would run again on every reconnect.
    if (msg->retain)
        return;
    std::string_view topic(msg->topic);
    const std::string head = config_.prefix + "/";
    if (topic.substr(0, head.size()) != head)
        return;
    topic.remove_prefix(head.size());
    const auto slash = topic.find('/');
    if (slash == std::string_view::npos)
        return;
    const std::string_view name = topic.substr(0, slash);
    std::string_view rest = topic.substr(slash + 1);
    if (rest.substr(0, 4) != "set/")
        return;
    const std::string path(rest.substr(4));
    std::size_t module = modules_.size();
    for (std::size_t i = 0; i < modules_.size(); ++i)
        if (modules_[i].name == name)
            module = i;
    // Another gateway on the same broker and prefix may own that module.
    if (module == modules_.size())
        return;

    std::string correlation;
    std::string responseTopic = ModuleTopic(config_.prefix, name, "result");
    {
        void* data = nullptr;
        uint16_t len = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
            correlation.assign(static_cast<const char*>(data), len);
            std::free(data);
        }
        char* response = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
            responseTopic = response;
            std::free(response);
        }
    }
    const std::string_view payload(static_cast<const char*>(msg->payload),
                                   size_t(msg->payloadlen > 0 ? msg->payloadlen : 0));
    const ParsedCommand parsed = ParseCommand(path, payload);
    if (!modules_[module].writes) {
        responder_->Send(
            responseTopic,
            ResultPayload(path, parsed.id, ResultCode::Refused, 0,
                          "zápis do modulu „" + modules_[module].name + "“ konfigurace nepovoluje"),
            correlation);
        return;
    }
    if (!parsed.command) {
        responder_->Send(responseTopic, ResultPayload(path, parsed.id, ResultCode::Invalid, 0, parsed.error),
                         correlation);
        return;
    }
    if (!submit_) {
        responder_->Send(responseTopic,
                         ResultPayload(path, parsed.id, ResultCode::Stopped, 0, "brána nepřijímá zápisy"),
                         correlation);
        return;
    }
    std::weak_ptr<Responder> weak = responder_;
    submit_(module, *parsed.command,
            [weak, responseTopic, path, id = parsed.id, correlation](const CommandResult& r) {
                if (auto responder = weak.lock())
                    responder->Send(responseTopic,
                                    ResultPayload(path, id, FromOutcome(r.outcome), r.status, r.text),
                                    correlation);
            });
}

bool MqttBridge::Publish(const std::string& topic, const std::string& payload, bool retain) {
    return mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(),
                                config_.qos, retain, nullptr) == MOSQ_ERR_SUCCESS;
}

void MqttBridge::PublishModule(std::size_t i, bool force, Clock::time_point now) {
    Published& p = published_[i];
    const ModuleState& s = p.state;
    const std::string& name = modules_[i].name;
    if (force)
        p.inputs = p.counters = p.status = p.availability = false;

    if (!config_.discoveryPrefix.empty() && (force || p.discoveryKey != ModuleKey(s))) {
        std::set<std::string> topics;
        for (const Message& m :
             DiscoveryDocuments({config_.discoveryPrefix, config_.prefix, clientId_, name, s})) {
            Publish(m.topic, m.payload, true);
            topics.insert(m.topic);
        }
        // Entities the module no longer has (counters on a module without them) are removed.
        for (const std::string& old : p.discovery)
            if (!topics.count(old))
                Publish(old, "", true);
        p.discovery = std::move(topics);
        p.discoveryKey = ModuleKey(s);
    }
    if (!p.availability) {
        p.availability =
            Publish(ModuleTopic(config_.prefix, name, "availability"), AvailabilityPayload(s.online), true);
    }
    // Zeros that were never read would look like values to a historian.
    if (!s.valuesRead)
        return;
    const bool heartbeat =
        config_.heartbeatS > 0 && now - p.lastInputs >= std::chrono::seconds(config_.heartbeatS);
    if (!p.inputs || heartbeat) {
        if (Publish(ModuleTopic(config_.prefix, name, "inputs"), InputsPayload(s.inputs), true)) {
            p.inputs = true;
            p.lastInputs = now;
        }
    }
    if (s.hasCounters && s.countersRead && !p.counters)
        p.counters = Publish(ModuleTopic(config_.prefix, name, "counters"), CountersPayload(s), true);
    if (!p.status)
        p.status = Publish(ModuleTopic(config_.prefix, name, "status"), StatusPayload(s.status), true);
}

void MqttBridge::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto deadline = Clock::now() + std::chrono::seconds(1);
        if (config_.heartbeatS > 0)
            for (const Published& p : published_)
                if (p.known && p.inputs)
                    deadline = std::min(deadline, p.lastInputs + std::chrono::seconds(config_.heartbeatS));
        wake_.wait_until(lock, deadline, [&] { return stop_ || kicked_; });
        if (stop_)
            return;
        kicked_ = false;
        if (!connected_)
            continue; // the pending states wait, newest only
        const bool fresh = reconnected_;
        reconnected_ = false;
        // Take the newest states, then publish without the lock so that no poller waits on the broker.
        std::vector<std::pair<std::size_t, ModuleState>> taken;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (hasPending_[i]) {
                taken.emplace_back(i, pending_[i]);
                hasPending_[i] = false;
            }
        }
        lock.unlock();
        const auto now = Clock::now();
        if (fresh)
            Publish(GatewayAvailabilityTopic(config_.prefix), "online", true);
        for (auto& [i, s] : taken) {
            Published& p = published_[i];
            if (p.known) {
                p.inputs = p.inputs && p.state.inputs == s.inputs;
                p.counters = p.counters && p.state.counters == s.counters && p.state.runMask == s.runMask;
                p.status = p.status && p.state.status == s.status;
                p.availability = p.availability && p.state.online == s.online;
            }
            p.known = true;
            p.state = std::move(s);
        }
        for (std::size_t i = 0; i < published_.size(); ++i)
            if (published_[i].known)
                PublishModule(i, fresh, now);
        lock.lock();
    }
}

} // namespace trivexd::mqtt
