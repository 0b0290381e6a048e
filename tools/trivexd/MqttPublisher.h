// What the broker holds of each module. Pollers hand over their newest snapshot and never wait:
// each module keeps one pending snapshot (the newest wins). A round compares it with what was
// published and sends only what changed; after a reconnect it sends everything again, and the
// inputs once more whenever the heartbeat is due while the module is online. The counters go out
// at most once per counter cycle; discovery once the module's identification is known. Free of libmosquitto:
// it sends through a function, so that every round can be checked without a broker.
#pragma once

#include "MqttConfig.h"
#include "MqttPayload.h"
#include "Snapshot.h"

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace trivexd::mqtt {

class MqttPublisher {
  public:
    // False when the message was not taken (no connection): it is sent again in a later round.
    using Send = std::function<bool(const std::string& topic, const std::string& payload, bool retain)>;

    // modules: the topic level of each module, by its index in the configuration; gatewayId: the
    // owner of the discovery documents and of the manifest.
    MqttPublisher(MqttConfig config, std::string gatewayId, std::vector<std::string> modules, Send send);
    // What the configuration says of a module's entities, and whether it takes commands (controls).
    // Before Start.
    void Describe(std::size_t module, const ModuleEntities& entities, bool writes);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // From any poller thread; copies and returns.
    void Update(std::size_t module, const ModuleSnapshot& snapshot);
    // The broker may have lost everything: the next round says the gateway is online and sends all.
    void Reconnected();

    // With a manifest: the rounds wait for the one a previous run left (Previous), at most settle
    // after the first Reconnected, then clear what it lists that this run does not publish, and keep
    // <prefix>/gateway/<gateway id>/manifest retained with what this run owns. Before Start.
    void AwaitManifest(Clock::duration settle);
    // The retained manifest as the broker delivered it at connect; empty payload: none.
    void Previous(const std::string& payload);

    // Several gateways on one broker. What a previous run left for a module this one does not have
    // is cleared only once the other gateways' manifests are in (OthersIn, after AwaitOthers), and
    // never a topic one of them lists: that gateway publishes it now, and it is no longer this
    // one's to list. From any thread; AwaitOthers before Start.
    void AwaitOthers();
    void OthersIn();
    // Another gateway's retained manifest; an empty payload: it has none any more.
    void OtherManifest(const std::string& gatewayId, const std::string& payload);
    // Someone else emptied the module's retained availability (a gateway that listed it once
    // cleared it): the next round sends the module whole again. From any thread.
    void Cleared(const std::string& module);

    // One round on the caller's thread: the newest snapshots in, what changed out. Rounds never
    // overlap: either the publisher's own thread runs them or the caller does.
    void Round(Clock::time_point now);

    // Where the thread and Reconnected read the time; the steady clock unless a test moves its own.
    // Before Start.
    void SetClock(Now now) { now_ = std::move(now); }

    // A thread of its own that runs a round whenever a snapshot or a reconnect arrives, or the
    // heartbeat is due, as long as connected() holds. While it does not, the thread sleeps until
    // the next Reconnected or Stop: whoever connects must call Reconnected.
    void Start(std::function<bool()> connected);
    void Stop();

  private:
    struct Published {
        bool known = false; // a snapshot has been seen at all
        ModuleSnapshot state;
        bool inputs = false, counters = false, status = false, availability = false;
        std::set<std::string> discovery; // topics of the documents now retained at the broker
        std::string discoveryKey;        // what they were made from
        Clock::time_point lastInputs{};
        // The counters last sent: a write changes the snapshot at once, but they are sent again
        // only when a whole counter cycle read something else.
        std::array<uint32_t, kCounters> sentCounters{};
        uint32_t sentRunMask = 0;
        std::set<std::string> owned; // retained topics with content at the broker, this run's or listed
        bool tidy = false;           // owned holds nothing the module no longer publishes
        bool tidyCounters = true;    // ... for a module with (true) or without counters
        std::string diagnostics;     // what was sent, but for the age and the line's figures
        Clock::time_point lastDiagnostics{};
    };

    void Run(const std::function<bool()>& connected);
    // When the connected thread wakes by itself next: always after now.
    Clock::time_point NextWake(Clock::time_point now) const;
    void PublishModule(std::size_t i, bool force, Clock::time_point now);
    bool Retain(Published& p, const std::string& topic, const std::string& payload);
    void Adopt(const std::string& manifest);
    void ClearOrphans();
    void PublishManifest();

    const MqttConfig config_;
    const std::string gatewayId_;
    const std::vector<std::string> modules_;
    std::vector<ModuleEntities> entities_; // by module, as modules_
    std::vector<bool> writes_;
    Send send_;
    Now now_ = SteadyNow;
    std::vector<Published> published_; // the rounds' own
    bool manifest_ = false;
    std::string manifestSent_;
    Owned orphans_; // what a previous run published for modules this one does not have, to clear
    std::mutex othersMutex_;
    std::map<std::string, std::set<std::string>> others_; // by gateway id: the topics it lists
    bool othersIn_ = true;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool kicked_ = false;
    bool fresh_ = false;      // a reconnect that the rounds have not answered yet
    uint64_t reconnects_ = 0; // Reconnected's calls, for the thread asleep without a connection
    std::vector<ModuleSnapshot> pending_;
    std::vector<bool> hasPending_;
    std::vector<bool> cleared_; // modules to send whole in the next round
    bool awaiting_ = false;     // for the previous run's manifest
    bool previousIn_ = false;
    std::string previous_;
    Clock::duration settle_{};
    Clock::time_point awaitUntil_{}; // epoch: not connected yet
};

} // namespace trivexd::mqtt
