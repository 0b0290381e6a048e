// Publishes the modules' snapshots to an MQTT broker and carries commands back to the lines.
// Pollers hand over their newest state and never wait: each module keeps one pending state (the
// newest wins), and a thread of the bridge's own publishes what changed while libmosquitto's
// thread keeps the connection, reconnecting with back-off.
#pragma once

#include "MqttConfig.h"
#include "MqttTypes.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace trivexd::mqtt {

class MqttBridge {
  public:
    using Log = std::function<void(const std::string&)>;

    MqttBridge(MqttConfig config, std::vector<ModuleInfo> modules, SubmitCommand submit, Log log);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // False, with a Czech reason, when the client cannot be set up (bad TLS files, a module name
    // that is no topic level). A broker that is away is no error: the bridge keeps trying.
    bool Start(std::string& error);
    // Tells the broker the gateway is going offline, then disconnects. Safe to call twice.
    void Stop();

    // From any poller thread; copies and returns.
    void Update(std::size_t module, const ModuleState& state);

    bool Connected() const;

  private:
    struct Responder;
    struct Published {
        bool known = false; // a state has been seen at all
        ModuleState state;
        bool inputs = false, counters = false, status = false, availability = false;
        std::set<std::string> discovery; // topics of the documents now retained at the broker
        std::string discoveryKey;        // what they were made from
        std::chrono::steady_clock::time_point lastInputs{};
    };

    static void OnConnect(mosquitto*, void*, int rc, int flags, const mosquitto_property*);
    static void OnDisconnect(mosquitto*, void*, int rc, const mosquitto_property*);
    static void OnPublish(mosquitto*, void*, int mid, int rc, const mosquitto_property*);
    static void OnMessage(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);
    void HandleCommand(const mosquitto_message* msg, const mosquitto_property* props);
    void Run();
    void Network();
    bool StopRequested() {
        std::lock_guard lock(mutex_);
        return stop_;
    }
    void PublishModule(std::size_t i, bool force, std::chrono::steady_clock::time_point now);
    bool Publish(const std::string& topic, const std::string& payload, bool retain);

    MqttConfig config_;
    std::vector<ModuleInfo> modules_;
    SubmitCommand submit_;
    Log log_;
    std::string clientId_;
    mosquitto* mosq_ = nullptr;
    std::shared_ptr<Responder> responder_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool kicked_ = false;
    bool connected_ = false;
    bool reconnected_ = false; // the publisher still owes the broker a full republish
    bool netStop_ = false;
    int lastRefusal_ = 0;
    std::set<int> stopPublished_; // message ids the broker took after the stop began
    std::condition_variable netWake_;
    bool lossLogged_ = false;
    std::vector<ModuleState> pending_;
    std::vector<bool> hasPending_;

    std::vector<Published> published_; // the publisher thread's own
    std::thread thread_;
    std::thread network_;
    bool started_ = false;
};

} // namespace trivexd::mqtt
