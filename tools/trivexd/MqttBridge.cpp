#include "MqttBridge.h"

#include "MqttPayload.h"

namespace trivexd::mqtt {

namespace {

std::string ClientId(const MqttConfig& config) {
    return config.clientId.empty() ? DefaultClientId() : config.clientId;
}

// The default client id is already the machine's own and stays when the host is renamed; an id
// set for the broker's sake leaves the gateway's retained topics and entities where they are.
std::string GatewayId(const MqttConfig& config) {
    return config.gatewayId.empty() ? DefaultClientId() : config.gatewayId;
}

std::vector<std::string> Names(const std::vector<ModuleInfo>& modules) {
    std::vector<std::string> names;
    for (const ModuleInfo& m : modules)
        names.push_back(m.name);
    return names;
}

} // namespace

MqttBridge::MqttBridge(MqttConfig config, std::vector<ModuleInfo> modules, MqttCommands::Submit submit,
                       Log log)
    : link_(config, ClientId(config), log),
      publisher_(config, GatewayId(config), Names(modules),
                 [this](const std::string& topic, const std::string& payload, bool retain) {
                     return link_.Publish(topic, payload, retain);
                 }),
      commands_(config.prefix, modules, std::move(submit)),
      manifestTopic_(ManifestTopic(config.prefix, GatewayId(config))),
      birthTopic_(config.discoveryPrefix + "/status"), log_(std::move(log)) {
    for (std::size_t i = 0; i < modules.size(); ++i)
        publisher_.Describe(i, {}, modules[i].writes);
    link_.AlsoSubscribe(manifestTopic_, true);
    if (!config.discoveryPrefix.empty())
        link_.AlsoSubscribe(birthTopic_, false);
    publisher_.AwaitManifest(kManifestSettle);
}

MqttBridge::~MqttBridge() {
    Stop();
}

bool MqttBridge::Start(std::string& error) {
    // Open before the link: a command may arrive as soon as it is connected.
    commands_.Open(
        [this](const std::string& topic, const std::string& payload, const std::string& correlation) {
            link_.Publish(topic, payload, false, correlation);
        });
    MqttLink::Handlers handlers;
    handlers.connected = [this] { publisher_.Reconnected(); };
    handlers.message = [this](const Incoming& message) {
        if (message.topic == manifestTopic_) {
            // The copy the broker kept is the previous run's. Our own are not delivered to us (no
            // local), so a live one is another gateway with our id: each would clear the other's.
            if (message.retain)
                publisher_.Previous(message.payload);
            else if (log_ && !sameIdLogged_.exchange(true))
                log_("MQTT: jiná brána na brokeru používá stejný gateway-id (" + manifestTopic_ +
                     "); nastavte v [mqtt] každé bráně vlastní gateway-id");
            return;
        }
        if (message.topic == birthTopic_) {
            // Home Assistant started afresh and knows nothing: discovery and state again. A retained
            // copy comes with every connect, which sends all anyway.
            if (!message.retain && message.payload == "online")
                publisher_.Reconnected();
            return;
        }
        commands_.Handle(message);
    };
    if (!link_.Start(std::move(handlers), error)) {
        commands_.Close();
        return false;
    }
    publisher_.Start([this] { return link_.Connected(); });
    started_ = true;
    return true;
}

void MqttBridge::Stop() {
    if (!started_)
        return;
    started_ = false;
    publisher_.Stop();
    // Results still on their way from a line go nowhere once the link is gone.
    commands_.Close();
    link_.Stop();
}

} // namespace trivexd::mqtt
