// The gateway's HTTP side on CivetWeb: the console's pages, the health figures as Prometheus metrics,
// as JSON and as a stream of server-sent events, and the console's actions as writes to a module;
// behind the login when one is configured, over HTTPS when a certificate is. Its workers only copy
// the figures (short locks and atomics) and never wait for a bus or a poller; an action waits for
// its own write's result only.
#pragma once

#include "Config.h"
#include "Health.h"
#include "HttpAuth.h"
#include "WriteQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct mg_connection;
struct mg_context;

namespace trivexd {

class HttpServer {
  public:
    enum class Accepted {
        Queued,   // request.done will be called exactly once
        NoModule, // no module of that name (any more)
        NoWrites, // its configuration allows no writes
    };
    // A write for the module of that name; request.module is set by the callee.
    using Submit = std::function<Accepted(const std::string& module, WriteRequest request)>;

    // view: the figures at the moment of a request; both are called on the server's workers.
    HttpServer(HttpConfig config, std::function<HealthView()> view, Submit submit);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // False, with a Czech reason, when the server cannot listen.
    bool Start(std::string& error);
    // Ends the event streams and waits for the requests in progress.
    void Stop();
    uint16_t Port() const { return port_; }
    // The folder whose files the console serves.
    const std::string& WebRoot() const { return webRoot_; }

  private:
    static int BeginRequest(mg_connection* conn);
    static int InitConnection(const mg_connection* conn, void** data);
    static void ConnectionClose(const mg_connection* conn);
    // Closes the connections of a peer beyond its few that still wait for their request.
    void CloseIdleExcess();
    static int InitTls(void* sslContext, void* self);
    int Handle(mg_connection* conn);
    // The gate before every route: 0 when the request may go on with session set, else the status
    // already answered (the login page, 401 or 403).
    int Admit(mg_connection* conn, const std::string& method, const std::string& path, Session& session);
    int Login(mg_connection* conn, bool head);
    int Logout(mg_connection* conn, bool head);
    int Action(mg_connection* conn, const std::string& module, const std::string& command);
    int Events(mg_connection* conn, bool head);
    int File(mg_connection* conn, const std::string& path, bool head);

    HttpConfig config_;
    std::unique_ptr<HttpAuth> auth_;
    std::string tlsFault_; // why the certificate or key could not be loaded
    std::function<HealthView()> view_;
    Submit submit_;
    std::string webRoot_;
    mg_context* context_ = nullptr;
    uint16_t port_ = 0;

    std::atomic<unsigned> streams_{0};
    // How long an action waits for its write before it answers that the write is still queued.
    std::chrono::milliseconds actionWait_;
    // The connections whose request has arrived, by peer address and port.
    std::mutex peersMutex_;
    std::set<std::string> arrived_;
    std::thread warden_; // closes the excess while no new connection begins
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
};

} // namespace trivexd
