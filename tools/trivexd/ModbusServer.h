// The Modbus TCP server: one thread per client, each with its own libmodbus context. Reads are
// answered from the snapshots; a write waits (in its client's thread only) for the module's
// confirmation. A thread per client keeps a client that sends half a frame or nothing at all from
// holding up the others: libmodbus reads one whole frame per call and cannot resume a partial one
// from a shared event loop.
#pragma once

#include "Config.h"
#include "Snapshot.h"
#include "WriteQueue.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace trivexd {

class ModbusServer {
  public:
    // Hands a write for a module to its line; the request is answered through its done callback.
    using Submit = std::function<void(WriteRequest request)>;
    // The module that serves a unit id: its snapshot slot and whether it takes writes. The gateway
    // answers from the configuration in force, which a reload replaces while clients stay connected.
    struct Unit {
        std::size_t module = 0;
        bool writes = false;
    };
    using FindUnit = std::function<std::optional<Unit>(uint8_t unitId)>;

    // Without find, the units are those of config.modules, by their index.
    ModbusServer(const GatewayConfig& config, SnapshotStore& snapshots, Submit submit, FindUnit find = {});
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Binds and listens; false with the reason in error.
    bool Start(std::string& error);
    // The port it listens on (the one chosen when the configuration says 0).
    uint16_t Port() const { return port_; }
    // Closes the listener and every connection; waits for the client threads.
    void Stop();

    std::size_t Clients() const;

  private:
    struct Client;
    void AcceptLoop();
    void Serve(Client& client);
    void Reap(bool all);

    const GatewayConfig& config_;
    SnapshotStore& snapshots_;
    Submit submit_;
    FindUnit find_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    mutable std::mutex clientsMutex_;
    std::list<std::unique_ptr<Client>> clients_;
};

} // namespace trivexd
