// The whole gateway: one poller per line, the snapshots they fill, and the Modbus TCP server that
// serves them. Other front ends (MQTT) observe the snapshots and submit writes the same way.
#pragma once

#include "Config.h"
#include "Health.h"
#include "HttpServer.h"
#include "ModbusServer.h"
#include "MqttBridge.h"
#include "Poller.h"
#include "Snapshot.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trivexd {

class Gateway {
  public:
    // listen opens the Modbus TCP listener (ListenTcp when empty).
    explicit Gateway(GatewayConfig config, ModbusServer::Listen listen = {});
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // The configuration in force; replaced by Reload.
    const GatewayConfig& Config() const { return *config_; }
    // Indexed by slot: Slot(i) for Config().modules[i]; the same as i until the first reload.
    SnapshotStore& Snapshots() { return snapshots_; }
    std::size_t Slot(std::size_t module) const { return slots_.at(module); }

    // Starts the server first, then the pollers: a server that cannot listen starts nothing.
    bool Start(std::string& error);
    // Puts a checked configuration in force while running. A line whose settings or modules
    // changed, or that was added or removed, stops and starts alone; the others poll on, and the
    // Modbus clients stay connected unless [server] changed. MQTT reconnects as a whole. False,
    // with the reason, when a changed server cannot listen: nothing is changed then. A server that
    // can listen neither there nor where it listened before, or that is down and cannot listen at
    // an unchanged [server], tries again in the background, the pause doubling up to a minute.
    bool Reload(GatewayConfig next, std::string& error);
    // Stops the pollers, all lines at once (queued and new writes are answered Stopped, drivers
    // closed), then the server.
    void Stop();

    // A write for the module in slot request.module; answered through request.done on the line's
    // thread (or at once, Stopped, once the gateway stops or the line is being replaced).
    void Submit(WriteRequest request);
    // 0 while the server does not listen.
    uint16_t ModbusPort() const;
    uint16_t HttpPort() const;

    // Every line's and module's figures now, in the order of the configuration in force; callable
    // from any thread, waits for no bus.
    HealthView Health() const;

    // The lines whose poller is stuck in one turn beyond its bound; empty while all make progress.
    std::vector<std::string> StuckLines(Clock::time_point now) const;

  private:
    struct Line;
    using ConfigPtr = std::shared_ptr<const GatewayConfig>;
    std::unique_ptr<Line> MakeLine(const ConfigPtr& config, std::size_t line,
                                   std::vector<std::size_t>& slots);
    bool StartServer(const ConfigPtr& config, std::string& error);
    void StopServer();
    // Tries StartServer(config) again and again until it listens or StopServer; error: why not now.
    void Relisten(const ConfigPtr& config, const std::string& error);
    void StopRelisten();
    bool StartMqtt(std::string& error);
    void StopMqtt();
    void PublishUnits();
    bool StartHttp(const HttpConfig& config, std::string& error);

    ConfigPtr config_;
    std::vector<std::size_t> slots_; // per module of config_
    SnapshotStore snapshots_;
    // Per unit id: 0, or (slot + 1) << 1 | writes. Read by every client request without a lock.
    std::array<std::atomic<uint32_t>, 256> units_{};

    mutable std::mutex linesMutex_;
    std::vector<std::unique_ptr<Line>> lines_;

    ModbusServer::Listen listen_;
    // The retry thread replaces server_ while the main one reads it.
    mutable std::mutex serverMutex_;
    ConfigPtr serverConfig_; // what the server last listened with; it holds a reference
    std::unique_ptr<ModbusServer> server_;
    std::thread relisten_;
    std::mutex relistenMutex_;
    std::condition_variable relistenWake_;
    bool relistenStop_ = false;

    mutable std::mutex httpMutex_;
    std::unique_ptr<HttpServer> http_;

    std::mutex mqttMutex_;
    std::unique_ptr<mqtt::MqttBridge> mqtt_;
    std::vector<std::size_t> mqttSlots_; // the slot of each of the bridge's modules
};

} // namespace trivexd
