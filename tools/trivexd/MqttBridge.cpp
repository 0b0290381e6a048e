#include "MqttBridge.h"

namespace trivexd::mqtt {

namespace {

std::string ClientId(const MqttConfig& config) {
    return config.clientId.empty() ? DefaultClientId() : config.clientId;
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
    : link_(config, ClientId(config), std::move(log)),
      publisher_(config, ClientId(config), Names(modules),
                 [this](const std::string& topic, const std::string& payload, bool retain) {
                     return link_.Publish(topic, payload, retain);
                 }),
      commands_(config.prefix, std::move(modules), std::move(submit)) {}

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
    handlers.message = [this](const Incoming& message) { commands_.Handle(message); };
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
