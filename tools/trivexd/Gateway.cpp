#include "Gateway.h"

#include "Log.h"

namespace trivexd {

Gateway::Gateway(GatewayConfig config) : config_(std::move(config)), snapshots_(config_.modules.size()) {
    for (std::size_t line = 0; line < config_.lines.size(); ++line) {
        std::vector<std::size_t> modules;
        for (std::size_t m = 0; m < config_.modules.size(); ++m)
            if (config_.modules[m].lineIndex == line)
                modules.push_back(m);
        pollers_.push_back(std::make_unique<LinePoller>(config_, line, std::move(modules), snapshots_));
    }
}

Gateway::~Gateway() {
    Stop();
}

bool Gateway::Start(std::string& error) {
    auto submit = [this](WriteRequest r) { Submit(std::move(r)); };
    server_ = std::make_unique<ModbusServer>(config_, snapshots_, submit);
    if (!server_->Start(error)) {
        server_.reset();
        return false;
    }
    if (config_.mqtt.enabled) {
        std::vector<mqtt::ModuleInfo> modules;
        for (const ModuleConfig& m : config_.modules)
            modules.push_back({m.name, m.writes});
        mqtt_ = std::make_unique<mqtt::MqttBridge>(config_.mqtt, std::move(modules), submit,
                                                   [](const std::string& line) { Log(line); });
        if (!mqtt_->Start(error)) {
            mqtt_.reset();
            server_->Stop();
            server_.reset();
            return false;
        }
        // Every module once, so that one that never answers is reported offline too.
        for (std::size_t m = 0; m < snapshots_.Size(); ++m)
            mqtt_->Update(m, snapshots_.Get(m));
        snapshots_.AddObserver(
            [bridge = mqtt_.get()](std::size_t m, const ModuleSnapshot& s) { bridge->Update(m, s); });
    }
    for (auto& p : pollers_)
        p->Start();
    Log("Modbus TCP server naslouchá na " + config_.server.listen + ":" + std::to_string(server_->Port()));
    return true;
}

void Gateway::Stop() {
    for (auto& p : pollers_)
        p->Stop();
    // After the pollers: the writes they answered Stopped still get their results.
    if (mqtt_)
        mqtt_->Stop();
    if (server_)
        server_->Stop();
}

void Gateway::Submit(WriteRequest request) {
    const std::size_t line = config_.modules.at(request.module).lineIndex;
    pollers_.at(line)->Submit(std::move(request));
}

} // namespace trivexd
