#include "MqttLink.h"

#include "MqttPayload.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace trivexd::mqtt {

namespace {

std::once_flag libInit;

} // namespace

MqttLink::MqttLink(const MqttConfig& config, std::string clientId, Log log)
    : config_(config), clientId_(std::move(clientId)), log_(std::move(log)) {
    if (!log_)
        log_ = [](const std::string&) {};
}

MqttLink::~MqttLink() {
    Stop();
}

std::string MqttLink::Broker() const {
    return config_.host + ":" + std::to_string(config_.port);
}

bool MqttLink::Start(Handlers handlers, std::string& error) {
    handlers_ = std::move(handlers);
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
    mosquitto_connect_v5_callback_set(mosq_, &MqttLink::OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttLink::OnDisconnect);
    mosquitto_message_v5_callback_set(mosq_, &MqttLink::OnMessage);
    mosquitto_publish_v5_callback_set(mosq_, &MqttLink::OnPublish);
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
        std::lock_guard lock(mutex_);
        stopping_ = false;
        netStop_ = false;
    }
    network_ = std::thread([this] { Network(); });
    started_ = true;
    return true;
}

// libmosquitto's own loop thread gives up for good after some failures (a refused first connect,
// a TLS error); this one keeps trying, with back-off, until the link stops.
void MqttLink::Network() {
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
            log_("MQTT: spojení s brokerem " + Broker() + " ztraceno, zkouším znovu");
            lock.lock();
        } else if (!lossLogged_) {
            lossLogged_ = true;
            const std::string why =
                rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
            lock.unlock();
            log_("MQTT: broker " + Broker() + " nedostupný (" + why + "), zkouším znovu");
            lock.lock();
        }
        if (netStop_)
            break;
        wake_.wait_for(lock, std::chrono::seconds(delayS), [&] { return netStop_; });
        delayS = std::min(delayS * 2, config_.reconnectMaxS);
    }
}

void MqttLink::Stop() {
    if (!started_)
        return;
    started_ = false;
    bool connected;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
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
            wake_.wait_for(lock, std::chrono::seconds(2),
                           [&] { return !connected_ || stopPublished_.count(mid) > 0; });
        }
        mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // The network thread sends both and sees the link end; bounded in case the broker is stuck.
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(2), [&] { return !connected_; });
    }
    {
        std::lock_guard lock(mutex_);
        netStop_ = true;
    }
    wake_.notify_all();
    network_.join();
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    std::lock_guard lock(mutex_);
    connected_ = false;
    stopPublished_.clear();
}

bool MqttLink::Publish(const std::string& topic, const std::string& payload, bool retain,
                       const std::string& correlation) {
    mosquitto_property* props = nullptr;
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      uint16_t(correlation.size()));
    const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(),
                                        config_.qos, retain, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttLink::Connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

void MqttLink::OnConnect(mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
    auto* l = static_cast<MqttLink*>(self);
    if (rc != 0) {
        // Once per reason, not once per retry.
        bool log;
        {
            std::lock_guard lock(l->mutex_);
            log = l->lastRefusal_ != rc;
            l->lastRefusal_ = rc;
            l->lossLogged_ = true;
        }
        if (log)
            l->log_("MQTT: broker odmítl spojení: " + std::string(mosquitto_reason_string(rc)));
        return;
    }
    mosquitto_subscribe_v5(mosq, nullptr, CommandFilter(l->config_.prefix).c_str(), l->config_.qos, 0,
                           nullptr);
    l->SubscribeOthers(mosq);
    {
        std::lock_guard lock(l->mutex_);
        l->connected_ = true;
        l->lossLogged_ = false;
        l->lastRefusal_ = 0;
    }
    l->log_("MQTT: připojeno k brokeru " + l->Broker());
    if (l->handlers_.connected)
        l->handlers_.connected();
}

void MqttLink::AlsoSubscribe(std::string topic, bool noLocal) {
    others_.emplace_back(std::move(topic), noLocal);
}

void MqttLink::SubscribeOthers(mosquitto* mosq) {
    for (const auto& [topic, noLocal] : others_)
        mosquitto_subscribe_v5(mosq, nullptr, topic.c_str(), config_.qos, noLocal ? MQTT_SUB_OPT_NO_LOCAL : 0,
                               nullptr);
}

void MqttLink::OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
    auto* l = static_cast<MqttLink*>(self);
    bool was, stopping;
    {
        std::lock_guard lock(l->mutex_);
        was = l->connected_;
        stopping = l->stopping_;
        l->connected_ = false;
        l->lossLogged_ = l->lossLogged_ || was;
    }
    if (was && !stopping)
        l->log_("MQTT: spojení s brokerem " + l->Broker() + " ztraceno, zkouším znovu");
    l->wake_.notify_all();
}

void MqttLink::OnPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    auto* l = static_cast<MqttLink*>(self);
    {
        std::lock_guard lock(l->mutex_);
        // Only the last words of a stop are waited for.
        if (!l->stopping_)
            return;
        l->stopPublished_.insert(mid);
    }
    l->wake_.notify_all();
}

void MqttLink::OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                         const mosquitto_property* props) {
    auto* l = static_cast<MqttLink*>(self);
    if (!l->handlers_.message)
        return;
    Incoming in;
    in.topic = msg->topic;
    if (msg->payloadlen > 0)
        in.payload.assign(static_cast<const char*>(msg->payload), size_t(msg->payloadlen));
    in.retain = msg->retain;
    void* data = nullptr;
    uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        in.correlation.assign(static_cast<const char*>(data), len);
        std::free(data);
    }
    char* response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
        in.responseTopic = response;
        std::free(response);
    }
    l->handlers_.message(in);
}

} // namespace trivexd::mqtt
