// Publishes the modules' snapshots to an MQTT broker and carries commands back to the lines, in
// three parts with a lock each: the link to the broker (MqttLink), what the broker should hold
// (MqttPublisher, with a thread of its own) and the commands (MqttCommands).
#pragma once

#include "MqttCommands.h"
#include "MqttConfig.h"
#include "MqttLink.h"
#include "MqttPublisher.h"
#include "Snapshot.h"

#include <atomic>
#include <string>
#include <vector>

namespace trivexd::mqtt {

class MqttBridge {
  public:
    using Log = MqttLink::Log;
    // How long after a connect the first round waits for the previous run's retained manifest: a
    // broker sends retained copies right after the subscription's acknowledgement, so on a working
    // link it is there long before; none by then means there is none.
    static constexpr std::chrono::milliseconds kManifestSettle{1500};

    // The modules' names as the configuration checked them (UsableModuleName).
    MqttBridge(MqttConfig config, std::vector<ModuleInfo> modules, MqttCommands::Submit submit, Log log);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // False, with a Czech reason, when the client cannot be set up (bad TLS files). A broker that
    // is away is no error: the bridge keeps trying.
    bool Start(std::string& error);
    // Tells the broker the gateway is going offline, then disconnects. Safe to call twice.
    void Stop();

    // The names, classes and units the configuration gives a module's entities. Before Start.
    void Describe(std::size_t module, const ModuleEntities& entities, bool writes) {
        publisher_.Describe(module, entities, writes);
    }

    // From any poller thread; copies and returns.
    void Update(std::size_t module, const ModuleSnapshot& snapshot) { publisher_.Update(module, snapshot); }

    bool Connected() const { return link_.Connected(); }

  private:
    // The id of the gateway whose manifest topic this is, other than ours; empty: none.
    std::string OtherGateway(const std::string& topic) const;
    // The module whose availability topic this is; empty: none.
    std::string AvailabilityOf(const std::string& topic) const;

    MqttLink link_;
    MqttPublisher publisher_;
    MqttCommands commands_;
    const std::string manifestTopic_;
    const std::string birthTopic_;         // Home Assistant's status
    const std::string availabilityFilter_; // every module's availability, <prefix>/+/availability
    const std::string manifests_;          // <prefix>/gateway/, where every gateway's manifest is
    Log log_;
    std::atomic<bool> sameIdLogged_{false};
    int ownCopies_ = 0; // retained copies of our manifest since the connect; the link's thread only
    bool started_ = false;
};

} // namespace trivexd::mqtt
