// The gateway's HTTP side on CivetWeb: the health figures as Prometheus metrics and as JSON, behind
// the login when one is configured, over HTTPS when a certificate is. Its workers only copy the
// figures (short locks and atomics) and never wait for a bus or a poller.
#pragma once

#include "Config.h"
#include "Health.h"
#include "HttpAuth.h"

#include <functional>
#include <memory>
#include <string>

struct mg_connection;
struct mg_context;

namespace trivexd {

class HttpServer {
  public:
    // view: the figures at the moment of a request; called on the server's workers.
    HttpServer(HttpConfig config, std::function<HealthView()> view);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // False, with a Czech reason, when the server cannot listen.
    bool Start(std::string& error);
    // Waits for the requests in progress.
    void Stop();
    uint16_t Port() const { return port_; }

  private:
    static int BeginRequest(mg_connection* conn);
    static int InitTls(void* sslContext, void* self);
    int Handle(mg_connection* conn);
    // The gate before every route: 0 when the request may go on with session set, else the status
    // already answered (the login page, 401 or 403).
    int Admit(mg_connection* conn, const std::string& method, const std::string& path, Session& session);
    int Login(mg_connection* conn, bool head);
    int Logout(mg_connection* conn, bool head);

    HttpConfig config_;
    std::unique_ptr<HttpAuth> auth_;
    std::string tlsFault_; // why the certificate or key could not be loaded
    std::function<HealthView()> view_;
    mg_context* context_ = nullptr;
    uint16_t port_ = 0;
};

} // namespace trivexd
