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
    server_ = std::make_unique<ModbusServer>(config_, snapshots_, [this](WriteRequest r) { Submit(std::move(r)); });
    if (!server_->Start(error)) {
        server_.reset();
        return false;
    }
    for (auto& p : pollers_)
        p->Start();
    Log("Modbus TCP server naslouchá na " + config_.server.listen + ":" + std::to_string(server_->Port()));
    return true;
}

void Gateway::Stop() {
    for (auto& p : pollers_)
        p->Stop();
    if (server_)
        server_->Stop();
}

void Gateway::Submit(WriteRequest request) {
    const std::size_t line = config_.modules.at(request.module).lineIndex;
    pollers_.at(line)->Submit(std::move(request));
}

} // namespace trivexd
