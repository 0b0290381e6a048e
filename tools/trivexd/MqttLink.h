// The bridge's connection to the broker on libmosquitto: the client and its last will, connecting
// and reconnecting with back-off, the subscription to the gateway's commands, and a clean goodbye.
// It knows nothing of modules: what to publish and what a command means are the other parts'.
#pragma once

#include "MqttConfig.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace trivexd::mqtt {

// A message on the command filter, with the MQTT 5 properties an answer needs.
struct Incoming {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::string correlation; // empty: none
    std::string responseTopic;
    bool hasResponseTopic = false; // the property was there (it may still be empty)
};

class MqttLink {
  public:
    using Log = std::function<void(const std::string&)>;
    struct Handlers {
        std::function<void()> connected;              // after every (re)connect
        std::function<void(const Incoming&)> message; // on libmosquitto's thread
    };

    MqttLink(const MqttConfig& config, std::string clientId, Log log);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // A topic besides the commands, subscribed at every connect; noLocal: without the link's own
    // messages (MQTT 5). Before Start.
    void AlsoSubscribe(std::string topic, bool noLocal);

    // False, with a Czech reason, when the client cannot be set up (bad TLS files). A broker that
    // is away is no error: the link keeps trying.
    bool Start(Handlers handlers, std::string& error);
    // Tells the broker the gateway is going offline, then disconnects. Safe to call twice.
    void Stop();

    // Between Start and Stop only. False when not connected: nothing waits in the client for a
    // later connection, so that a reconnect sends no stale burst (the publisher keeps the newest).
    bool Publish(const std::string& topic, const std::string& payload, bool retain,
                 const std::string& correlation = {});
    bool Connected() const;

  private:
    static void OnConnect(mosquitto*, void*, int rc, int flags, const mosquitto_property*);
    static void OnDisconnect(mosquitto*, void*, int rc, const mosquitto_property*);
    static void OnPublish(mosquitto*, void*, int mid, int rc, const mosquitto_property*);
    static void OnMessage(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);
    static void OnLog(mosquitto*, void*, int level, const char* text);
    // A client with the will, credentials, TLS and callbacks; null with a Czech reason.
    mosquitto* NewClient(std::string& error);
    void Network();
    void SubscribeOthers(mosquitto* mosq);
    std::string Broker() const;

    const MqttConfig config_;
    const std::string clientId_;
    Log log_;
    Handlers handlers_;
    std::vector<std::pair<std::string, bool>> others_; // AlsoSubscribe's
    // Set by Start, replaced before each new connection (so that nothing the old one held is sent
    // again), cleared by Stop: written under the exclusive lock, used under the shared one.
    mutable std::shared_mutex clientMutex_;
    mosquitto* mosq_ = nullptr;
    std::thread network_;
    bool started_ = false;

    mutable std::mutex mutex_;
    std::condition_variable wake_; // the network thread's back-off and the stop's waits
    bool connected_ = false;
    bool stopping_ = false;
    bool netStop_ = false;
    bool lossLogged_ = false;
    int lastRefusal_ = 0;
    std::chrono::steady_clock::time_point connectedAt_{};
    std::string tlsReason_;       // the TLS library's last error text
    std::set<int> stopPublished_; // message ids the broker took after the stop began
};

} // namespace trivexd::mqtt
