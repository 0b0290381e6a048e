// The Modbus TCP server: one thread per client. Reads are answered from the snapshots; a write waits
// (in its client's thread only) for the module's confirmation. A thread per client keeps a client
// that is slow to send or to read from holding up the others; each has deadlines of its own for a
// begun request and for a reply, and at max-clients a connection that has been idle gives way to a
// new one. Requests are framed here by the MBAP length; libmodbus builds the standard replies.
#pragma once

#include "Config.h"
#include "LogSummary.h"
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

struct _modbus;
struct _modbus_mapping_t;

namespace trivexd {

// The listening socket for server.listen and server.port, or -1 with the reason in error.
int ListenTcp(const ServerConfig& server, std::string& error);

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

    // Opens the listening socket: ListenTcp, unless a test makes listening fail.
    using Listen = std::function<int(const ServerConfig& server, std::string& error)>;

    // Without find, the units are those of config.modules, by their index.
    ModbusServer(const GatewayConfig& config, SnapshotStore& snapshots, Submit submit, FindUnit find = {},
                 Listen listen = {});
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
    void Admit(int fd);
    // The cause to log when the client is dropped; empty when it left or the server stops.
    std::string Serve(Client& client);
    bool Answer(int fd, _modbus* ctx, _modbus_mapping_t* mapping, const uint8_t* query, std::size_t size);
    void Drop(Client& client, const std::string& cause);
    void Reap(bool all);
    void Wake();

    const GatewayConfig& config_;
    SnapshotStore& snapshots_;
    Submit submit_;
    FindUnit find_;
    Listen listen_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    mutable std::mutex clientsMutex_;
    std::list<std::unique_ptr<Client>> clients_;
    LogSummary summary_{std::chrono::seconds(10)};
};

} // namespace trivexd
