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
      birthTopic_(config.discoveryPrefix + "/status"),
      availabilityFilter_(ModuleTopic(config.prefix, "+", "availability")),
      manifests_(ModuleTopic(config.prefix, kGatewayLevel, "")), log_(std::move(log)) {
    for (std::size_t i = 0; i < modules.size(); ++i)
        publisher_.Describe(i, {}, modules[i].writes);
    // Every gateway's manifest, then our own once more: a broker sends the retained messages of
    // one subscription right after acknowledging it, before it reads the next, so the second copy
    // of our own comes after every other gateway's.
    link_.AlsoSubscribe(ManifestTopic(config.prefix, "+"), true);
    link_.AlsoSubscribe(manifestTopic_, true);
    if (!config.discoveryPrefix.empty())
        link_.AlsoSubscribe(birthTopic_, false);
    // Another client's only: an empty one is someone clearing what we publish.
    link_.AlsoSubscribe(availabilityFilter_, true);
    publisher_.AwaitManifest(kManifestSettle);
    publisher_.AwaitOthers();
}

std::string MqttBridge::OtherGateway(const std::string& topic) const {
    static const std::string leaf = "/manifest";
    if (topic.size() <= manifests_.size() + leaf.size() ||
        topic.compare(0, manifests_.size(), manifests_) != 0 ||
        topic.compare(topic.size() - leaf.size(), leaf.size(), leaf) != 0)
        return {};
    std::string id = topic.substr(manifests_.size(), topic.size() - manifests_.size() - leaf.size());
    return id.find('/') == std::string::npos && topic != manifestTopic_ ? id : std::string{};
}

std::string MqttBridge::AvailabilityOf(const std::string& topic) const {
    // <prefix>/<module>/availability; a module name has no '/'.
    const std::size_t plus = availabilityFilter_.find('+');
    const std::string head = availabilityFilter_.substr(0, plus), tail = availabilityFilter_.substr(plus + 1);
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return {};
    std::string name = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    return name.find('/') == std::string::npos ? name : std::string{};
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
    handlers.connected = [this] {
        ownCopies_ = 0;
        publisher_.Reconnected();
    };
    handlers.message = [this](const Incoming& message) {
        if (message.topic == manifestTopic_) {
            // The copy the broker kept is the previous run's. Our own are not delivered to us (no
            // local), so a live one is another gateway with our id: each would clear the other's.
            // The second retained copy (of the second subscription) follows every other manifest.
            // Without one of our own there is nothing of ours to clear.
            if (message.retain) {
                publisher_.Previous(message.payload);
                if (++ownCopies_ == 2)
                    publisher_.OthersIn();
            } else if (log_ && !sameIdLogged_.exchange(true))
                log_("MQTT: jiná brána na brokeru používá stejný gateway-id (" + manifestTopic_ +
                     "); nastavte v [mqtt] každé bráně vlastní gateway-id");
            return;
        }
        if (const std::string other = OtherGateway(message.topic); !other.empty()) {
            publisher_.OtherManifest(other, message.payload);
            return;
        }
        if (const std::string module = AvailabilityOf(message.topic); !module.empty()) {
            if (message.payload.empty())
                publisher_.Cleared(module);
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
