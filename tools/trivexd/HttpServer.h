// The gateway's HTTP side on CivetWeb: the health figures as Prometheus metrics and as JSON. Its
// workers only copy the figures (short locks and atomics) and never wait for a bus or a poller.
#pragma once

#include "Config.h"
#include "Health.h"

#include <functional>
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
    int Handle(mg_connection* conn);

    HttpConfig config_;
    std::function<HealthView()> view_;
    mg_context* context_ = nullptr;
    uint16_t port_ = 0;
};

} // namespace trivexd
