#include "HttpServer.h"

#include "Log.h"
#include "MqttPayload.h"

#include <civetweb.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trivexd {
namespace {

// A declared body larger than this is refused before anything else.
constexpr long long kMaxBody = 64 * 1024;
// An action's body is one small JSON object.
constexpr long long kMaxActionBody = 4 * 1024;
// Workers for ordinary requests, beside those the event streams may hold. The figures take
// microseconds to copy, but a client that sends its request slowly holds its worker until the
// request time-out: a few such clients must not take them all.
constexpr unsigned kRequestWorkers = 16;
// How often an event stream sends the figures: often enough for the walking inputs' lamps.
constexpr auto kEventInterval = std::chrono::milliseconds(500);
// An action waits for its write's result at most this long. The line answers every request
// (expired at its write deadline), so this only bounds a worker against a line that is replaced.
constexpr auto kActionWait = std::chrono::seconds(60);
// Every page of the console: its own scripts and styles only, never inside another site's frame.
constexpr const char* kPageHeaders =
    "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n";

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

// A file of the console: plain names below the root, of the kinds the console is made of.
const char* MimeOf(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
    };
    for (const char c : path)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.'))
            return nullptr;
    // No hidden file and no empty segment.
    if (path.find("/.") != std::string::npos || path.find("//") != std::string::npos)
        return nullptr;
    for (const auto& [ext, type] : kTypes) {
        const std::size_t n = std::strlen(ext);
        if (path.size() > n && path.compare(path.size() - n, n, ext) == 0)
            return type;
    }
    return nullptr;
}

int Status(mqtt::ResultCode code) {
    switch (code) {
    case mqtt::ResultCode::Done:
        return 200;
    case mqtt::ResultCode::Refused:
        return 403;
    case mqtt::ResultCode::Invalid:
        return 400;
    case mqtt::ResultCode::Busy:
    case mqtt::ResultCode::Stopped:
        return 503;
    case mqtt::ResultCode::Expired:
        return 504;
    case mqtt::ResultCode::Error:
    case mqtt::ResultCode::Mismatch:
        return 502;
    }
    return 500;
}

const char* Reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    }
    return "Internal Server Error";
}

// Bytes the kernel may hold for a client that reads nothing, asked per socket (Linux doubles it).
// Fixed, it ends the buffers' growth to megabytes on loopback: a stream that nobody reads fills
// them within seconds, and its next send ends at the send deadline.
constexpr int kSendBuffer = 16 * 1024;

// The server's listening socket on port: CivetWeb does not hand it out. Accepted connections take
// their buffer sizes from it.
void BoundSendBuffers(uint16_t port) {
    rlimit limit{};
    const int top = getrlimit(RLIMIT_NOFILE, &limit) == 0
                        ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536))
                        : 1024;
    for (int fd = 0; fd < top; ++fd) {
        int listening = 0;
        socklen_t n = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening)
            continue;
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            continue;
        const uint16_t p = a.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                           : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                                     : 0;
        if (p == port)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    }
}

std::string ExecutableFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

int LogMessage(const mg_connection*, const char* message) {
    Log(std::string("HTTP: ") + message);
    return 1;
}

} // namespace

const std::string& CsrfToken() {
    static const std::string token = [] {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw std::runtime_error("OpenSSL nedal náhodná čísla pro token CSRF");
        static const char* hex = "0123456789abcdef";
        std::string t;
        for (const unsigned char b : bytes) {
            t += hex[b >> 4];
            t += hex[b & 15];
        }
        return t;
    }();
    return token;
}

nlohmann::json SessionJson() {
    // On loopback, without a login, whoever reaches the port may act.
    return {{"user", ""}, {"role", "operator"}, {"csrf", CsrfToken()}};
}

HttpServer::HttpServer(HttpConfig config, std::function<HealthView()> view, Submit submit)
    : config_(std::move(config)), view_(std::move(view)), submit_(std::move(submit)) {
    webRoot_ = config_.webRoot.empty() ? ExecutableFolder() + "/web" : config_.webRoot;
    while (webRoot_.size() > 1 && webRoot_.back() == '/')
        webRoot_.pop_back();
}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Start(std::string& error) {
    // Made now, so that a failure shows at the start and not at the first page.
    try {
        CsrfToken();
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = false;
    }
    mg_init_library(0);
    const bool v6 = config_.listen.find(':') != std::string::npos;
    const std::string ports =
        (v6 ? "[" + config_.listen + "]" : config_.listen) + ":" + std::to_string(config_.port);
    // Also the deadline of every send: a client that takes nothing is dropped after it.
    const std::string timeout = std::to_string(config_.requestTimeoutMs);
    const std::string workers = std::to_string(kRequestWorkers + config_.eventStreams);
    const char* options[] = {
        "listening_ports",
        ports.c_str(),
        "num_threads",
        workers.c_str(),
        "request_timeout_ms",
        timeout.c_str(),
        "enable_keep_alive",
        "no",
        "enable_directory_listing",
        "no",
        // Revalidated on every load (a 304 when unchanged), so that pages and API never differ after
        // an upgrade.
        "static_file_max_age",
        "0",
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
    BoundSendBuffers(port_);
    return true;
}

void HttpServer::Stop() {
    if (!context_)
        return;
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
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
    const bool post = method == "POST";
    if (method != "GET" && !head && !post)
        return Text(conn, 405, "Method Not Allowed", "povolené metody jsou GET, HEAD a POST", head,
                    "Allow: GET, HEAD, POST\r\n");
    if (ri->content_length > kMaxBody)
        return Text(conn, 413, "Payload Too Large", "tělo požadavku je příliš velké", head);
    const char* chunked = mg_get_header(conn, "Transfer-Encoding");
    if (!post && (ri->content_length > 0 || chunked))
        return Text(conn, 400, "Bad Request", "požadavek GET nesmí mít tělo", head);

    // Already decoded, and with any "." and ".." segments still in place.
    const std::string path = ri->request_uri ? ri->request_uri : "";
    if (path.empty() || path.front() != '/' || DotSegment(path))
        return Text(conn, 404, "Not Found", "nenalezeno", head);

    const std::string prefix = "/api/modules/";
    const bool underModules = path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
    if (post) {
        // /api/modules/<name>/<command>, the command as on MQTT's set topics.
        const std::size_t slash = underModules ? path.find('/', prefix.size()) : std::string::npos;
        if (slash == std::string::npos || slash + 1 >= path.size())
            return Text(conn, 405, "Method Not Allowed", "sem se posílá jen GET nebo HEAD", false,
                        "Allow: GET, HEAD\r\n");
        return Action(conn, path.substr(prefix.size(), slash - prefix.size()), path.substr(slash + 1));
    }

    const auto json = [&](const nlohmann::json& j) {
        Reply(conn, 200, "OK", "application/json; charset=utf-8",
              j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", head);
        return 200;
    };
    if (path == "/metrics") {
        Reply(conn, 200, "OK", kMetricsContentType, MetricsText(view_()), head);
        return 200;
    }
    if (path == "/api/session")
        return json(SessionJson());
    if (path == "/api/events")
        return Events(conn, head);
    if (path == "/api/lines")
        return json(LinesJson(view_()));
    if (path == "/api/modules")
        return json(ModulesJson(view_()));
    if (underModules) {
        if (const auto j = ModuleJson(view_(), std::string_view(path).substr(prefix.size())))
            return json(*j);
        return Text(conn, 404, "Not Found", "modul „" + path.substr(prefix.size()) + "“ v bráně není", head);
    }
    if (path.compare(0, 5, "/api/") == 0 || path == "/api")
        return Text(conn, 404, "Not Found", "nenalezeno", head);
    return File(conn, path == "/" ? "/index.html" : path, head);
}

int HttpServer::Action(mg_connection* conn, const std::string& module, const std::string& command) {
    const mg_request_info* ri = mg_get_request_info(conn);
    // A page of another site can neither read the token nor send the header without a CORS
    // preflight, which this server never grants.
    const char* token = mg_get_header(conn, "X-CSRF-Token");
    const std::string& own = CsrfToken();
    if (!token || std::strlen(token) != own.size() || CRYPTO_memcmp(token, own.data(), own.size()) != 0)
        return Text(conn, 403, "Forbidden", "chybí platný token CSRF (hlavička X-CSRF-Token)", false);
    if (mg_get_header(conn, "Transfer-Encoding"))
        return Text(conn, 411, "Length Required", "tělo příkazu musí mít uvedenou délku (Content-Length)",
                    false);
    if (ri->content_length > kMaxActionBody)
        return Text(conn, 413, "Payload Too Large", "tělo příkazu je příliš velké", false);
    std::string body;
    if (ri->content_length > 0) {
        body.resize(static_cast<std::size_t>(ri->content_length));
        std::size_t got = 0;
        while (got < body.size()) {
            // Bounded by the request time-out: a slow body ends the request.
            const int n = mg_read(conn, body.data() + got, body.size() - got);
            if (n <= 0)
                return Text(conn, 400, "Bad Request", "tělo příkazu nepřišlo celé", false);
            got += static_cast<std::size_t>(n);
        }
    }

    const auto answer = [&](mqtt::ResultCode code, const std::string& id, int status,
                            const std::string& text) {
        const int http = Status(code);
        Reply(conn, http, Reason(http), "application/json; charset=utf-8",
              mqtt::ResultPayload(command, id, code, status, text) + "\n", false);
        return http;
    };
    bool known = false, writes = false;
    for (const ModuleFigures& m : view_().modules)
        if (m.name == module) {
            known = true;
            writes = m.writes;
        }
    if (!known)
        return Text(conn, 404, "Not Found", "modul „" + module + "“ v bráně není", false);
    const mqtt::ParsedCommand parsed = mqtt::ParseCommand(command, body);
    if (!writes)
        return answer(mqtt::ResultCode::Refused, parsed.id, 0, mqtt::WritesRefused(module));
    if (!parsed.command)
        return answer(mqtt::ResultCode::Invalid, parsed.id, 0, parsed.error);

    // Shared with the line, which may answer after this worker gave up waiting.
    auto promise = std::make_shared<std::promise<WriteResult>>();
    std::future<WriteResult> result = promise->get_future();
    WriteRequest request;
    request.ops.push_back(*parsed.command);
    request.done = [promise](const WriteResult& r) { promise->set_value(r); };
    switch (submit_ ? submit_(module, std::move(request)) : Accepted::NoModule) {
    case Accepted::NoModule:
        return Text(conn, 404, "Not Found", "modul „" + module + "“ v bráně není", false);
    case Accepted::NoWrites:
        return answer(mqtt::ResultCode::Refused, parsed.id, 0, mqtt::WritesRefused(module));
    case Accepted::Queued:
        break;
    }
    // In slices, so that a server being stopped does not wait out a long write deadline.
    const auto giveUp = std::chrono::steady_clock::now() + kActionWait;
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        {
            std::lock_guard lock(stopMutex_);
            if (stopping_)
                return answer(mqtt::ResultCode::Stopped, parsed.id, 0, "HTTP server brány se zastavuje");
        }
        if (std::chrono::steady_clock::now() > giveUp)
            return answer(mqtt::ResultCode::Expired, parsed.id, 0, "brána nedostala výsledek zápisu včas");
    }
    const WriteResult r = result.get();
    return answer(mqtt::FromOutcome(r.outcome), parsed.id, r.status, r.text);
}

int HttpServer::Events(mg_connection* conn, bool head) {
    // Each stream holds its worker: beyond the limit the workers stay for ordinary requests.
    if (streams_.fetch_add(1) >= config_.eventStreams) {
        streams_.fetch_sub(1);
        return Text(conn, 503, "Service Unavailable",
                    "otevřeno příliš mnoho proudů událostí; zkuste to později", head, "Retry-After: 5\r\n");
    }
    struct Release {
        std::atomic<unsigned>& n;
        ~Release() { n.fetch_sub(1); }
    } release{streams_};
    char module[256] = {};
    const mg_request_info* ri = mg_get_request_info(conn);
    const bool one = ri->query_string && mg_get_var(ri->query_string, std::strlen(ri->query_string), "module",
                                                    module, sizeof module) >= 0;
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
    if (head)
        return 200;
    // How long a page's EventSource waits before it connects again (WHATWG HTML, server-sent events).
    if (mg_printf(conn, "retry: 2000\n\n") <= 0)
        return 200;
    while (true) {
        const HealthView view = view_();
        nlohmann::json doc = {
            {"at", IsoTime(view.wallAt)}, {"lines", LinesJson(view)}, {"modules", ModulesJson(view)}};
        if (one) {
            const auto j = ModuleJson(view, module);
            doc["module"] = j ? *j : nlohmann::json(nullptr);
        }
        const std::string event =
            "event: health\ndata: " + doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
            "\n\n";
        // Fails once the client has gone, or took nothing within the send deadline.
        if (mg_write(conn, event.data(), event.size()) != static_cast<int>(event.size()))
            break;
        std::unique_lock lock(stopMutex_);
        if (stopCv_.wait_for(lock, kEventInterval, [this] { return stopping_; }))
            break;
    }
    return 200;
}

int HttpServer::File(mg_connection* conn, const std::string& path, bool head) {
    const char* mime = MimeOf(path);
    const std::string full = webRoot_ + path;
    std::error_code ec;
    if (!mime || !std::filesystem::is_regular_file(full, ec))
        return Text(conn, 404, "Not Found", "nenalezeno", head);
    mg_send_mime_file2(conn, full.c_str(), mime, kPageHeaders);
    return 200;
}

} // namespace trivexd
