// The whole gateway: one poller per line, the snapshots they fill, and the Modbus TCP server that
// serves them. Other front ends (MQTT) observe the snapshots and submit writes the same way.
#pragma once

#include "Config.h"
#include "ModbusServer.h"
#include "MqttBridge.h"
#include "Poller.h"
#include "Snapshot.h"

#include <memory>
#include <string>
#include <vector>

namespace trivexd {

class Gateway {
  public:
    explicit Gateway(GatewayConfig config);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    const GatewayConfig& Config() const { return config_; }
    SnapshotStore& Snapshots() { return snapshots_; }

    // Starts the server first, then the pollers: a server that cannot listen starts nothing.
    bool Start(std::string& error);
    // Stops the pollers (queued and new writes are answered Stopped, drivers closed), then the
    // server.
    void Stop();

    // A write for config.modules[request.module]; answered through request.done on the line's
    // thread (or at once, Stopped, once the gateway stops).
    void Submit(WriteRequest request);
    uint16_t ModbusPort() const { return server_ ? server_->Port() : 0; }

  private:
    GatewayConfig config_;
    SnapshotStore snapshots_;
    std::vector<std::unique_ptr<LinePoller>> pollers_;
    std::unique_ptr<ModbusServer> server_;
    std::unique_ptr<mqtt::MqttBridge> mqtt_;
};

} // namespace trivexd
