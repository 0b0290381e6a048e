#include "HttpServer.h"

#include "Log.h"

#include <civetweb.h>

#include <cstring>
#include <vector>

namespace trivexd {
namespace {

// No endpoint takes a body yet; a declared one larger than this is refused before anything else.
constexpr long long kMaxBody = 64 * 1024;
// Connections served at once, each by a worker of its own; the rest wait in the listen queue. The
// figures take microseconds to copy, but a client that sends its request slowly holds its worker
// until the request time-out: a few such clients must not take them all.
constexpr const char* kWorkers = "16";

void Reply(mg_connection* conn, int status, const char* reason, const char* type, const std::string& body,
           bool head, const char* extra = "") {
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n%sConnection: close\r\n\r\n",
              status, reason, type, body.size(), extra);
    if (!head && !body.empty())
        mg_write(conn, body.data(), body.size());
}

int Text(mg_connection* conn, int status, const char* reason, const std::string& text, bool head,
         const char* extra = "") {
    Reply(conn, status, reason, "text/plain; charset=utf-8", text + "\n", head, extra);
    return status;
}

// A path segment "." or "..": nothing is served under such a path, whatever it would come to.
bool DotSegment(const std::string& path) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        const std::string_view segment(path.data() + begin, end - begin);
        if (segment == "." || segment == "..")
            return true;
        begin = end + 1;
    }
    return false;
}

int LogMessage(const mg_connection*, const char* message) {
    Log(std::string("HTTP: ") + message);
    return 1;
}

} // namespace

HttpServer::HttpServer(HttpConfig config, std::function<HealthView()> view)
    : config_(std::move(config)), view_(std::move(view)) {}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Start(std::string& error) {
    mg_init_library(0);
    const bool v6 = config_.listen.find(':') != std::string::npos;
    const std::string ports =
        (v6 ? "[" + config_.listen + "]" : config_.listen) + ":" + std::to_string(config_.port);
    const std::string timeout = std::to_string(config_.requestTimeoutMs);
    const char* options[] = {
        "listening_ports",
        ports.c_str(),
        "num_threads",
        kWorkers,
        "request_timeout_ms",
        timeout.c_str(),
        "enable_keep_alive",
        "no",
        "enable_directory_listing",
        "no",
        nullptr,
        nullptr,
    };
    mg_callbacks callbacks{};
    callbacks.begin_request = &HttpServer::BeginRequest;
    callbacks.log_message = &LogMessage;
    mg_init_data init{&callbacks, this, options};
    char text[256] = {};
    unsigned code = 0;
    mg_error_data fault{&code, text, sizeof text};
    context_ = mg_start2(&init, &fault);
    if (!context_) {
        mg_exit_library();
        error = "HTTP server nemůže naslouchat na " + ports + ": " + (text[0] ? text : "neznámá chyba");
        return false;
    }
    std::vector<mg_server_port> bound(4);
    const int n = mg_get_server_ports(context_, static_cast<int>(bound.size()), bound.data());
    port_ = n > 0 ? static_cast<uint16_t>(bound[0].port) : config_.port;
    return true;
}

void HttpServer::Stop() {
    if (!context_)
        return;
    mg_stop(context_);
    context_ = nullptr;
    mg_exit_library();
}

int HttpServer::BeginRequest(mg_connection* conn) {
    auto* self = static_cast<HttpServer*>(mg_get_request_info(conn)->user_data);
    return self->Handle(conn);
}

int HttpServer::Handle(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string method = ri->request_method ? ri->request_method : "";
    const bool head = method == "HEAD";
    if (method != "GET" && !head)
        return Text(conn, 405, "Method Not Allowed", "povolené metody jsou GET a HEAD", head,
                    "Allow: GET, HEAD\r\n");
    if (ri->content_length > kMaxBody)
        return Text(conn, 413, "Payload Too Large", "tělo požadavku je příliš velké", head);
    const char* chunked = mg_get_header(conn, "Transfer-Encoding");
    if (ri->content_length > 0 || chunked)
        return Text(conn, 400, "Bad Request", "požadavek GET nesmí mít tělo", head);

    // Already decoded, and with any "." and ".." segments still in place.
    const std::string path = ri->request_uri ? ri->request_uri : "";
    if (path.empty() || path.front() != '/' || DotSegment(path))
        return Text(conn, 404, "Not Found", "nenalezeno", head);
    const auto json = [&](const nlohmann::json& j) {
        Reply(conn, 200, "OK", "application/json; charset=utf-8",
              j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", head);
        return 200;
    };
    if (path == "/metrics") {
        Reply(conn, 200, "OK", kMetricsContentType, MetricsText(view_()), head);
        return 200;
    }
    if (path == "/api/lines")
        return json(LinesJson(view_()));
    if (path == "/api/modules")
        return json(ModulesJson(view_()));
    const std::string prefix = "/api/modules/";
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
        if (const auto j = ModuleJson(view_(), std::string_view(path).substr(prefix.size())))
            return json(*j);
        return Text(conn, 404, "Not Found", "modul „" + path.substr(prefix.size()) + "“ v bráně není", head);
    }
    return Text(conn, 404, "Not Found", "nenalezeno", head);
}

} // namespace trivexd
