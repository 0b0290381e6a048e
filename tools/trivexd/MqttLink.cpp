#include "MqttLink.h"

#include "MqttPayload.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <random>

namespace trivexd::mqtt {

namespace {

std::once_flag libInit;

// A connection that the broker drops sooner (another client with our id, a broker restarting)
// does not count as a success that resets the back-off.
constexpr auto kSteady = std::chrono::seconds(10);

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

mosquitto* MqttLink::NewClient(std::string& error) {
    mosquitto* mosq = mosquitto_new(clientId_.c_str(), true, this);
    if (!mosq) {
        error = "klienta MQTT nelze vytvořit";
        return nullptr;
    }
    auto fail = [&](const std::string& what, int rc) -> mosquitto* {
        error = what + ": " + mosquitto_strerror(rc);
        mosquitto_destroy(mosq);
        return nullptr;
    };
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A result is one small segment: without this it waits for the ack of the one before.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq, &MqttLink::OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq, &MqttLink::OnDisconnect);
    mosquitto_message_v5_callback_set(mosq, &MqttLink::OnMessage);
    mosquitto_publish_v5_callback_set(mosq, &MqttLink::OnPublish);
    mosquitto_log_callback_set(mosq, &MqttLink::OnLog);
    const std::string will = GatewayAvailabilityTopic(config_.prefix);
    if (int rc = mosquitto_will_set_v5(mosq, will.c_str(), 7, "offline", config_.qos, true, nullptr))
        return fail("poslední vůli nelze nastavit", rc);
    if (!config_.username.empty()) {
        if (int rc = mosquitto_username_pw_set(mosq, config_.username.c_str(),
                                               config_.password.empty() ? nullptr : config_.password.c_str()))
            return fail("přihlašovací údaje nelze nastavit", rc);
    }
    if (!config_.caFile.empty()) {
        if (int rc = mosquitto_tls_set(mosq, config_.caFile.c_str(), nullptr,
                                       config_.certFile.empty() ? nullptr : config_.certFile.c_str(),
                                       config_.keyFile.empty() ? nullptr : config_.keyFile.c_str(), nullptr))
            return fail("TLS nelze nastavit (ca-file, cert-file, key-file)", rc);
    }
    mosquitto_threaded_set(mosq, true);
    return mosq;
}

bool MqttLink::Start(Handlers handlers, std::string& error) {
    handlers_ = std::move(handlers);
    std::call_once(libInit, [] { mosquitto_lib_init(); });
    mosquitto* mosq = NewClient(error);
    if (!mosq)
        return false;
    {
        std::unique_lock client(clientMutex_);
        mosq_ = mosq;
    }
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
// a TLS error); this one keeps trying, with back-off, until the link stops. Every attempt after a
// failure starts from a new client: the old one would send again, after the new CONNACK, whatever
// it still held of the lost connection (states long stale by then).
void MqttLink::Network() {
    using namespace std::chrono;
    bool first = true;
    bool linked = false;
    int delayS = 1;
    std::minstd_rand jitter(std::random_device{}());
    std::unique_lock lock(mutex_);
    while (!netStop_) {
        lock.unlock();
        int rc = MOSQ_ERR_SUCCESS;
        if (!linked) {
            if (!first) {
                std::string error;
                mosquitto* fresh = NewClient(error);
                std::unique_lock client(clientMutex_);
                if (fresh) {
                    mosquitto_destroy(mosq_);
                    mosq_ = fresh;
                }
            }
            first = false;
            rc = mosquitto_connect_bind_async(mosq_, config_.host.c_str(), config_.port, config_.keepAliveS,
                                              nullptr);
            linked = rc == MOSQ_ERR_SUCCESS;
        }
        if (linked) {
            rc = mosquitto_loop(mosq_, 200, 1);
            linked = rc == MOSQ_ERR_SUCCESS;
        }
        lock.lock();
        if (linked) {
            if (connected_ && steady_clock::now() - connectedAt_ >= kSteady)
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
            std::string why =
                rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
            if (rc == MOSQ_ERR_TLS && !tlsReason_.empty())
                why = "chyba TLS: " + tlsReason_;
            lock.unlock();
            log_("MQTT: broker " + Broker() + " nedostupný (" + why + "), zkouším znovu");
            lock.lock();
        }
        tlsReason_.clear();
        if (netStop_)
            break;
        // Between half the delay and all of it, so that gateways cut off together do not all come
        // back in the same instant.
        const auto wait = milliseconds(delayS * 1000) *
                          (0.5 + 0.5 * double(jitter() - jitter.min()) / double(jitter.max() - jitter.min()));
        wake_.wait_for(lock, duration_cast<milliseconds>(wait), [&] { return netStop_; });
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
    std::shared_lock client(clientMutex_);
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
    client.unlock();
    network_.join();
    {
        std::unique_lock exclusive(clientMutex_);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    std::lock_guard lock(mutex_);
    connected_ = false;
    stopPublished_.clear();
}

bool MqttLink::Publish(const std::string& topic, const std::string& payload, bool retain,
                       const std::string& correlation) {
    std::shared_lock client(clientMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!connected_ || !mosq_)
            return false;
    }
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
    // Retain As Published: a command stored at the broker keeps its retain flag on live delivery
    // too (MQTT 5.0, 3.8.3.1), so that it is recognised and ignored whenever it arrives.
    mosquitto_subscribe_v5(mosq, nullptr, CommandFilter(l->config_.prefix).c_str(), l->config_.qos,
                           MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    l->SubscribeOthers(mosq);
    {
        std::lock_guard lock(l->mutex_);
        l->connected_ = true;
        l->connectedAt_ = std::chrono::steady_clock::now();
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

void MqttLink::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* l = static_cast<MqttLink*>(self);
    bool was, stopping;
    std::chrono::steady_clock::duration lasted;
    {
        std::lock_guard lock(l->mutex_);
        lasted = std::chrono::steady_clock::now() - l->connectedAt_;
        was = l->connected_;
        stopping = l->stopping_;
        l->connected_ = false;
        l->lossLogged_ = l->lossLogged_ || was;
    }
    if (was && !stopping && rc == MQTT_RC_SESSION_TAKEN_OVER)
        l->log_("MQTT: broker " + l->Broker() +
                " předal relaci jinému klientovi se stejným identifikátorem „" + l->clientId_ +
                "“ (kód 0x8E); každý klient potřebuje vlastní client-id, zkouším znovu");
    else if (was && !stopping && lasted < kSteady)
        // Brokers that close the old connection without saying why (Mosquitto 2.0) leave only this
        // pattern when two clients share an id.
        l->log_("MQTT: spojení s brokerem " + l->Broker() +
                " ztraceno krátce po připojení; opakuje-li se to, " +
                "připojuje se nejspíš jiný klient se stejným identifikátorem „" + l->clientId_ +
                "“, zkouším znovu");
    else if (was && !stopping)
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

void MqttLink::OnLog(mosquitto*, void* self, int level, const char* text) {
    // libmosquitto says only "A TLS error occurred" as the result; the reason comes through here.
    if (!(level & MOSQ_LOG_ERR) || !text || !std::strstr(text, "OpenSSL Error"))
        return;
    auto* l = static_cast<MqttLink*>(self);
    std::lock_guard lock(l->mutex_);
    if (l->tlsReason_.empty())
        l->tlsReason_ = text;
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
        in.hasResponseTopic = true;
        in.responseTopic = response;
        std::free(response);
    }
    l->handlers_.message(in);
}

} // namespace trivexd::mqtt
