#include "HttpServer.h"

#include "Log.h"
#include "MqttPayload.h"
#include "PrivateFile.h"
#include "platform/Paths.h"

#include <civetweb.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trivexd {
namespace {

// A declared body larger than this is refused before anything else, and before any of it is read.
constexpr long long kMaxBody = 64 * 1024;
// A login's body: a name and a password.
constexpr long long kMaxLoginBody = 4 * 1024;
constexpr const char* kCookie = "trivexd-session";
// An action's body is one small JSON object.
constexpr long long kMaxActionBody = 4 * 1024;
// Workers for ordinary requests, beside those the event streams may hold. The figures take
// microseconds to copy, but a client that sends its request slowly holds its worker until the
// request time-out: a few such clients must not take them all.
constexpr unsigned kRequestWorkers = 16;
// How often an event stream sends the figures: often enough for the walking inputs' lamps.
constexpr auto kEventInterval = std::chrono::milliseconds(500);
// An action waits for its write's result at most this long, then answers 202 "queued": the write
// may wait in its line's queue for up to its write-timeout (an hour at most) and still be carried
// out, so its outcome is not known, and a worker must not be held that long.
constexpr auto kActionWait = std::chrono::seconds(60);
// Connections of one peer that may wait for their request at once. Each holds a worker until its
// request arrives or the request time-out ends it; one more is closed at once, so that a peer's
// idle connections take a few workers, never all. Six: as many as a browser opens to one host, so
// that a page loading over TLS (whose request heads cannot be looked at) loses none.
constexpr unsigned kPeerWaiting = 6;
// How often the connections are looked at besides when one begins.
constexpr auto kWardenInterval = std::chrono::milliseconds(500);
// Every page of the console: its own scripts and styles only, never inside another site's frame.
constexpr const char* kConsoleHeaders =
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

// The path as sent (CivetWeb's decoding is off), split at its slashes before each segment is
// percent-decoded (RFC 3986, 2.4): a module's name may hold an encoded '/'. False for a segment
// "." or ".." (encoded too: nothing is served under such a path, whatever it would come to), one
// that holds a NUL, or a path that does not begin with '/'.
bool SplitPath(const char* raw, std::vector<std::string>& segments) {
    if (!raw || raw[0] != '/')
        return false;
    const std::string_view path(raw + 1);
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        std::string segment(end - begin + 1, '\0');
        const int n = mg_url_decode(path.data() + begin, static_cast<int>(end - begin), segment.data(),
                                    static_cast<int>(segment.size()), 0);
        if (n < 0)
            return false;
        segment.resize(static_cast<std::size_t>(n));
        if (segment == "." || segment == ".." || segment.find('\0') != std::string::npos)
            return false;
        segments.push_back(std::move(segment));
        begin = end + 1;
    }
    return true;
}

std::string Join(std::vector<std::string>::const_iterator begin,
                 std::vector<std::string>::const_iterator end) {
    std::string out;
    for (auto it = begin; it != end; ++it)
        out += (it == begin ? "" : "/") + *it;
    return out;
}

// The address of a socket's end as text, and its port; empty for one that is no IP socket.
std::string AddressText(const sockaddr_storage& a, uint16_t& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &p->sin_addr, text, sizeof text);
        port = ntohs(p->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &p->sin6_addr, text, sizeof text);
        port = ntohs(p->sin6_port);
    }
    return text;
}

// The peer of a connected socket as "address|port"; empty when it has none (any more).
std::string PeerOf(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    uint16_t port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return {};
    const std::string address = AddressText(peer, port);
    return address.empty() ? std::string() : address + "|" + std::to_string(port);
}

// A connection of the server's port as seen from here: its descriptor, its peer's address and
// that address with the peer's port.
struct Connected {
    int fd;
    std::string address, key;
};

// Every connection of the server on port that is open now, found among the process's descriptors:
// CivetWeb hands out neither its sockets nor, before a request has arrived, a connection's peer.
std::vector<Connected> ConnectionsOf(uint16_t port) {
    std::vector<Connected> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        const int fd = std::atoi(name.c_str());
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        uint16_t localPort = 0;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            AddressText(local, localPort).empty() || localPort != port)
            continue;
        // A listening socket has no peer.
        const std::string key = PeerOf(fd);
        if (!key.empty())
            out.push_back({fd, key.substr(0, key.rfind('|')), key});
    }
    return out;
}

std::string PeerKey(const mg_request_info* ri) {
    return std::string(ri->remote_addr) + "|" + std::to_string(ri->remote_port);
}

// The methods a known path answers; null for a path no route serves.
const char* MethodsOf(const std::string& path) {
    if (path == "/login")
        return "GET, HEAD, POST";
    if (path == "/logout")
        return "POST";
    if (path == "/metrics" || path == "/api/lines" || path == "/api/modules" || path == "/api/session" ||
        path == "/api/events")
        return "GET, HEAD";
    return nullptr;
}

bool Accepts(const char* methods, const std::string& method) {
    const std::string list = std::string(", ") + methods + ",";
    return list.find(", " + method + ",") != std::string::npos;
}

std::string CookieOf(mg_connection* conn) {
    const char* header = mg_get_header(conn, "Cookie");
    char value[128] = {};
    if (!header || mg_get_cookie(header, kCookie, value, sizeof value) <= 0)
        return {};
    return value;
}

bool WantsJson(mg_connection* conn) {
    const char* type = mg_get_header(conn, "Content-Type");
    return type && std::strncmp(type, "application/json", 16) == 0;
}

// The body of a request whose length is declared and at most limit: read within the request
// time-out as a whole, so that a body sent a byte at a time holds its worker no longer.
enum class BodyFault { None, TooLarge, TimedOut };
BodyFault ReadBody(mg_connection* conn, long long limit, unsigned timeoutMs, std::string& body) {
    const long long length = mg_get_request_info(conn)->content_length;
    if (length > limit)
        return BodyFault::TooLarge;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    body.clear();
    char buf[1024];
    while (static_cast<long long>(body.size()) < length) {
        const int n =
            mg_read(conn, buf, std::min<std::size_t>(sizeof buf, std::size_t(length) - body.size()));
        if (n <= 0 || std::chrono::steady_clock::now() > deadline)
            return BodyFault::TimedOut;
        body.append(buf, std::size_t(n));
    }
    return BodyFault::None;
}

// The console's login page; message: why the last attempt failed, or empty.
std::string LoginPage(const std::string& message) {
    std::string page = R"(<!DOCTYPE html>
<html lang="cs">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Trivex – přihlášení</title>
<style>
body { font-family: sans-serif; background: #f2f4f7; margin: 0; }
form { max-width: 20em; margin: 4em auto; background: #fff; padding: 1.5em 2em; border-radius: 6px;
       box-shadow: 0 1px 4px rgba(0,0,0,.2); }
h1 { font-size: 1.3em; margin-top: 0; }
label { display: block; margin: .8em 0 .2em; }
input { width: 100%; box-sizing: border-box; padding: .4em; font-size: 1em; }
button { margin-top: 1.2em; padding: .5em 1.2em; font-size: 1em; }
.chyba { color: #b00020; }
</style>
</head>
<body>
<form method="post" action="/login">
<h1>Konzole brány Trivex</h1>
)";
    if (!message.empty())
        page += "<p class=\"chyba\" role=\"alert\">" + message + "</p>\n";
    page += R"(<label for="user">Uživatel</label>
<input id="user" name="user" autocomplete="username" required autofocus>
<label for="password">Heslo</label>
<input id="password" name="password" type="password" autocomplete="current-password" required>
<button type="submit">Přihlásit</button>
</form>
</body>
</html>
)";
    return page;
}

// The login page runs no script and is shown in no frame of another site.
constexpr const char* kLoginPageHeaders =
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n";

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

int LogMessage(const mg_connection*, const char* message) {
    Log(std::string("HTTP: ") + message);
    return 1;
}

} // namespace

bool HttpServesIpv6() {
    return mg_check_feature(MG_FEATURES_IPV6) != 0;
}

HttpServer::HttpServer(HttpConfig config, std::function<HealthView()> view, Submit submit)
    : config_(std::move(config)), auth_(std::make_unique<HttpAuth>(config_.users)), view_(std::move(view)),
      submit_(std::move(submit)), actionWait_(kActionWait) {
    // Tests shorten the wait (0: answer at once), so that a write that outlasts it needs no minute.
    if (const char* ms = std::getenv("TRIVEXD_HTTP_ACTION_WAIT_MS"); ms && *ms && std::atoi(ms) >= 0)
        actionWait_ =
            std::min<std::chrono::milliseconds>(std::chrono::milliseconds(std::atoi(ms)), kActionWait);
    if (config_.webRoot.empty()) {
        const std::filesystem::path exe = platform::ExecutableFolder();
        webRoot_ = (exe.empty() ? std::string(".") : exe.string()) + "/web";
    } else {
        webRoot_ = config_.webRoot;
    }
    while (webRoot_.size() > 1 && webRoot_.back() == '/')
        webRoot_.pop_back();
}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Start(std::string& error) {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = false;
    }
    const bool tls = !config_.certFile.empty();
    // The library reports here whether its TLS can work with the OpenSSL installed: a server
    // started without it would accept TLS connections and fail on each.
    if (tls && !mg_init_library(MG_FEATURES_TLS)) {
        mg_exit_library(); // the call counts even when the TLS part fails
        error = "HTTPS nelze zapnout: knihovna CivetWeb nedokáže použít nainstalovanou knihovnu OpenSSL "
                "(podrobnosti výše v záznamu)";
        return false;
    }
    if (!tls)
        mg_init_library(0);
    const bool v6 = config_.listen.find(':') != std::string::npos;
    const std::string ports = (v6 ? "[" + config_.listen + "]" : config_.listen) + ":" +
                              std::to_string(config_.port) + (tls ? "s" : "");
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
        // The path as sent: it is split at its slashes before its segments are decoded.
        "decode_url",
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
    callbacks.init_connection = &HttpServer::InitConnection;
    callbacks.connection_close = &HttpServer::ConnectionClose;
    callbacks.log_message = &LogMessage;
    if (tls)
        callbacks.init_ssl = &HttpServer::InitTls;
    mg_init_data init{&callbacks, this, options};
    char text[256] = {};
    unsigned code = 0;
    mg_error_data fault{&code, text, sizeof text};
    context_ = mg_start2(&init, &fault);
    if (!context_) {
        mg_exit_library();
        error = "HTTP server nemůže naslouchat na " + ports + ": " +
                (!tlsFault_.empty() ? tlsFault_
                 : text[0]          ? text
                                    : "neznámá chyba");
        return false;
    }
    std::vector<mg_server_port> bound(4);
    const int n = mg_get_server_ports(context_, static_cast<int>(bound.size()), bound.data());
    port_ = n > 0 ? static_cast<uint16_t>(bound[0].port) : config_.port;
    BoundSendBuffers(port_);
    // Connections also wait where no new one looks at them: in CivetWeb's queue, or in a TLS
    // handshake, which comes before the connection's callback.
    warden_ = std::thread([this] {
        std::unique_lock lock(stopMutex_);
        while (!stopCv_.wait_for(lock, kWardenInterval, [this] { return stopping_; })) {
            lock.unlock();
            CloseIdleExcess();
            lock.lock();
        }
    });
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
    if (warden_.joinable())
        warden_.join();
    mg_stop(context_);
    context_ = nullptr;
    mg_exit_library();
}

int HttpServer::BeginRequest(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    auto* self = static_cast<HttpServer*>(ri->user_data);
    {
        auto key = std::make_unique<std::string>(PeerKey(ri));
        std::lock_guard lock(self->peersMutex_);
        self->arrived_.insert(*key);
        mg_set_user_connection_data(conn, key.release());
    }
    return self->Handle(conn);
}

// CivetWeb gives each connection a worker of its own before its request is read, and tells
// nothing of it then but that it began: the connections still waiting for their request are
// looked up here.
int HttpServer::InitConnection(const mg_connection* conn, void** data) {
    *data = nullptr;
    static_cast<HttpServer*>(mg_get_user_data(mg_get_context(conn)))->CloseIdleExcess();
    return 0;
}

void HttpServer::ConnectionClose(const mg_connection* conn) {
    auto* key = static_cast<std::string*>(mg_get_user_connection_data(conn));
    if (!key)
        return;
    auto* self = static_cast<HttpServer*>(mg_get_user_data(mg_get_context(conn)));
    {
        std::lock_guard lock(self->peersMutex_);
        self->arrived_.erase(*key);
    }
    delete key;
}

void HttpServer::CloseIdleExcess() {
    const bool tls = !config_.certFile.empty();
    std::map<std::string, std::vector<Connected>> waiting;
    {
        const std::vector<Connected> open = ConnectionsOf(port_);
        std::lock_guard lock(peersMutex_);
        for (const Connected& c : open)
            if (!arrived_.count(c.key))
                waiting[c.address].push_back(c);
    }
    for (auto& [address, list] : waiting) {
        if (list.size() <= kPeerWaiting)
            continue;
        unsigned kept = 0;
        for (const Connected& c : list) {
            // A whole request head in the socket goes on: its worker is about to be free again.
            char head[4096];
            const ssize_t n = tls ? 0 : recv(c.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0 && std::string_view(head, std::size_t(n)).find("\r\n\r\n") != std::string_view::npos)
                continue;
            if (++kept <= kPeerWaiting)
                continue;
            // Closed without an answer, as an idle connection may be at any time (RFC 9112, 9.5): a
            // client that opened it ahead of a request sends that on a new one. The socket stays
            // CivetWeb's, whose worker reads its end and closes it; it is checked to be still that
            // connection, since CivetWeb may have closed it and the number gone to another.
            if (PeerOf(c.fd) == c.key)
                shutdown(c.fd, SHUT_RDWR);
        }
    }
}

int HttpServer::InitTls(void* sslContext, void* user) {
    auto* self = static_cast<HttpServer*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    // TLS 1.2 at least (RFC 8996 retires 1.0 and 1.1).
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, self->config_.certFile.c_str()) != 1) {
        self->tlsFault_ = "certifikát „" + self->config_.certFile + "“ nelze načíst";
        return -1;
    }
    // The key is read through the same check as at --check-config, from the file that was
    // checked, and parsed from memory.
    std::string pem;
    if (!ReadCheckedFile(self->config_.keyFile, "soukromý klíč", true, 256 * 1024, pem, self->tlsFault_))
        return -1;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(pem.data(), pem.size());
    const bool ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        self->tlsFault_ =
            "soukromý klíč „" + self->config_.keyFile + "“ nelze načíst nebo nepatří k certifikátu";
        return -1;
    }
    return 1; // certificate and key are set; the library must not look for its own
}

int HttpServer::Admit(mg_connection* conn, const std::string& method, const std::string& path,
                      Session& session) {
    const bool head = method == "HEAD";
    // Without a login every request acts as an operator, which only this machine may: a page of
    // another site whose name was made to point at 127.0.0.1 (DNS rebinding) names its own site
    // in Host. RFC 9110, 15.5.20: this server does not answer for that name.
    if (!auth_->LoginRequired()) {
        const char* host = mg_get_header(conn, "Host");
        const char* version = mg_get_request_info(conn)->http_version;
        // No browser leaves Host out; HTTP/1.0 may (RFC 9112, 3.2, where HTTP/1.1 must not).
        if (!host && !(version && std::strcmp(version, "1.0") == 0))
            return Text(conn, 400, "Bad Request", "chybí hlavička Host", head);
        if (host && !LoopbackHost(host))
            return Text(conn, 421, "Misdirected Request",
                        "bez přihlášení brána odpovídá jen na adresách 127.0.0.1, localhost a [::1]", head);
    }
    // A browser names the page a POST comes from (RFC 6454, 7.2; Fetch): one of another site may
    // neither act nor log the console into an account of its choosing, which the CSRF token
    // alone does not cover for /login.
    if (method == "POST") {
        const char* origin = mg_get_header(conn, "Origin");
        const char* host = mg_get_header(conn, "Host");
        const std::string own =
            std::string(mg_get_request_info(conn)->is_ssl ? "https://" : "http://") + (host ? host : "");
        if (origin && (!host || own != origin))
            return Text(conn, 403, "Forbidden", "požadavek z cizí stránky se nepřijímá", head);
    }
    const std::optional<Session> found = auth_->Find(CookieOf(conn), HttpAuth::Clock::now());
    const bool metricsKey = MetricsKeyMatches(mg_get_header(conn, "Authorization"), config_.metricsKey);
    switch (Gate(auth_->LoginRequired(), method, path, found ? &*found : nullptr,
                 mg_get_header(conn, "X-CSRF-Token"), metricsKey)) {
    case GateVerdict::Allow:
        session = found.value_or(Session{});
        return 0;
    case GateVerdict::LoginPage:
        Reply(conn, 303, "See Other", "text/plain; charset=utf-8", "přihlaste se na /login\n", head,
              "Location: /login\r\n");
        return 303;
    case GateVerdict::Unauthorized:
        // RFC 9110, 15.5.2: a 401 names how to authenticate; here, the session of /login.
        return Text(conn, 401, "Unauthorized", "nejdřív se přihlaste (POST /login)", head,
                    "WWW-Authenticate: Session realm=\"trivexd\", login=\"/login\"\r\n");
    case GateVerdict::Forbidden:
        break;
    }
    // Which of the two it was, asked of the gate itself so that the token is compared only there.
    Session asOperator = found.value_or(Session{});
    asOperator.role = Role::Operator;
    const bool role = found && Gate(auth_->LoginRequired(), method, path, &asOperator,
                                    mg_get_header(conn, "X-CSRF-Token")) == GateVerdict::Allow;
    return Text(conn, 403, "Forbidden",
                role ? "role viewer smí jen číst" : "chybí nebo nesouhlasí hlavička X-CSRF-Token", head);
}

int HttpServer::Login(mg_connection* conn, bool head) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const bool json = WantsJson(conn);
    std::string body;
    switch (ReadBody(conn, kMaxLoginBody, config_.requestTimeoutMs, body)) {
    case BodyFault::TooLarge:
        return Text(conn, 413, "Payload Too Large", "tělo požadavku je příliš velké", head);
    case BodyFault::TimedOut:
        return Text(conn, 408, "Request Timeout", "tělo požadavku nepřišlo včas", head);
    case BodyFault::None:
        break;
    }
    std::string user, password;
    if (json) {
        const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
        if (!j.is_object() || !j.contains("user") || !j["user"].is_string() || !j.contains("password") ||
            !j["password"].is_string())
            return Text(conn, 400, "Bad Request", "očekává se {\"user\": …, \"password\": …}", head);
        user = j["user"].get<std::string>();
        password = j["password"].get<std::string>();
    } else {
        std::vector<char> buf(body.size() + 1);
        if (mg_get_var(body.data(), body.size(), "user", buf.data(), buf.size()) >= 0)
            user = buf.data();
        if (mg_get_var(body.data(), body.size(), "password", buf.data(), buf.size()) >= 0)
            password = buf.data();
        OPENSSL_cleanse(buf.data(), buf.size());
    }
    OPENSSL_cleanse(body.data(), body.size());
    const HttpAuth::LoginResult r = auth_->Login(user, password, ri->remote_addr, HttpAuth::Clock::now());
    OPENSSL_cleanse(password.data(), password.size());
    if (r.outcome == HttpAuth::LoginResult::Limited) {
        // RFC 6585, 4: too many requests, with when to try again.
        const std::string retry = "Retry-After: " + std::to_string(r.retryAfterS) + "\r\n";
        return Text(conn, 429, "Too Many Requests", "příliš mnoho neúspěšných přihlášení, zkuste to později",
                    head, retry.c_str());
    }
    if (r.outcome == HttpAuth::LoginResult::Refused) {
        const char* why = "neznámý uživatel nebo chybné heslo";
        if (json)
            return Text(conn, 401, "Unauthorized", why, head,
                        "WWW-Authenticate: Session realm=\"trivexd\"\r\n");
        Reply(conn, 401, "Unauthorized", "text/html; charset=utf-8", LoginPage(why), head,
              (std::string(kLoginPageHeaders) + "WWW-Authenticate: Session realm=\"trivexd\"\r\n").c_str());
        return 401;
    }
    const std::string cookie = "Set-Cookie: " + std::string(kCookie) + "=" + r.cookie +
                               "; HttpOnly; SameSite=Strict; Path=/" + (ri->is_ssl ? "; Secure" : "") +
                               "\r\n";
    if (json) {
        Reply(conn, 200, "OK", "application/json; charset=utf-8", SessionJson(r.session).dump() + "\n", head,
              cookie.c_str());
        return 200;
    }
    Reply(conn, 303, "See Other", "text/plain; charset=utf-8", "přihlášeno\n", head,
          (cookie + "Location: /\r\n").c_str());
    return 303;
}

int HttpServer::Logout(mg_connection* conn, bool head) {
    auth_->Logout(CookieOf(conn));
    const std::string cookie = "Set-Cookie: " + std::string(kCookie) +
                               "=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/" +
                               (mg_get_request_info(conn)->is_ssl ? "; Secure" : "") + "\r\n";
    return Text(conn, 200, "OK", "odhlášeno", head, cookie.c_str());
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
    // A body of a declared length only: its size is known before any of it is read.
    if (post && (chunked || ri->content_length < 0))
        return Text(conn, 411, "Length Required", "požadavek POST musí uvést Content-Length", head);

    // As sent, with any "." and ".." segments still in place; split before it is decoded.
    std::vector<std::string> segments;
    if (!SplitPath(ri->request_uri, segments))
        return Text(conn, 404, "Not Found", "nenalezeno", head);
    // /api/modules/<name>[/<command>]: the name one segment, whatever it holds.
    const bool underModules =
        segments.size() >= 3 && segments[0] == "api" && segments[1] == "modules" && !segments[2].empty();
    const std::string module = underModules ? segments[2] : std::string();
    const std::string command = underModules ? Join(segments.begin() + 3, segments.end()) : std::string();
    // Elsewhere an encoded '/' reaches nothing.
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (!(underModules && i == 2) && segments[i].find('/') != std::string::npos)
            return Text(conn, 404, "Not Found", "nenalezeno", head);
    const std::string path = underModules ? "/api/modules/" + std::string(segments.size() > 3 ? "*/*" : "*")
                                          : "/" + Join(segments.begin(), segments.end());
    const char* methods = underModules ? (segments.size() == 3 ? "GET, HEAD" : nullptr) : MethodsOf(path);
    if (methods && !Accepts(methods, method)) {
        const std::string allow = std::string("Allow: ") + methods + "\r\n";
        return Text(conn, 405, "Method Not Allowed", std::string("povolené metody jsou ") + methods, head,
                    allow.c_str());
    }
    Session session;
    if (const int refused = Admit(conn, method, path, session))
        return refused;
    if (path == "/login" || path == "/logout") {
        if (!auth_->LoginRequired())
            return Text(conn, 404, "Not Found", "přihlašování není zapnuto (v [http] chybí users-file)",
                        head);
        if (path == "/logout")
            return Logout(conn, head);
        if (post)
            return Login(conn, head);
        Reply(conn, 200, "OK", "text/html; charset=utf-8", LoginPage(""), head, kLoginPageHeaders);
        return 200;
    }
    if (post) {
        // /api/modules/<name>/<command>, the command as on MQTT's set topics.
        if (!underModules || command.empty())
            return Text(conn, 404, "Not Found", "nenalezeno", head);
        return Action(conn, module, command);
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
        return json(SessionJson(session));
    if (path == "/api/events")
        return Events(conn, head);
    if (path == "/api/lines")
        return json(LinesJson(view_()));
    if (path == "/api/modules")
        return json(ModulesJson(view_()));
    if (underModules) {
        if (segments.size() == 3)
            if (const auto j = ModuleJson(view_(), module))
                return json(*j);
        return Text(conn, 404, "Not Found", "modul „" + module + "“ v bráně není", head);
    }
    if (path.compare(0, 5, "/api/") == 0 || path == "/api")
        return Text(conn, 404, "Not Found", "nenalezeno", head);
    return File(conn, path == "/" ? "/index.html" : path, head);
}

int HttpServer::Action(mg_connection* conn, const std::string& module, const std::string& command) {
    // The session and its X-CSRF-Token were judged by the gate before any route, the length of the
    // body declared.
    std::string body;
    switch (ReadBody(conn, kMaxActionBody, config_.requestTimeoutMs, body)) {
    case BodyFault::TooLarge:
        return Text(conn, 413, "Payload Too Large", "tělo příkazu je příliš velké", false);
    case BodyFault::TimedOut:
        return Text(conn, 408, "Request Timeout", "tělo příkazu nepřišlo celé včas", false);
    case BodyFault::None:
        break;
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
    // The write stays in its line's queue whatever this worker does; it may still be carried out
    // after the answer. So neither giving up nor a stop of the HTTP side (a reload) may say it was
    // not: RFC 9110, 15.3.3, 202 Accepted, processing not completed, its outcome not known.
    const auto queued = [&](const char* why) {
        // The answer of the other results, under a result of its own that only the console gives.
        nlohmann::json doc = nlohmann::json::parse(
            mqtt::ResultPayload(command, parsed.id, mqtt::ResultCode::Expired, 0, why), nullptr, false);
        doc["result"] = "queued";
        Reply(conn, 202, "Accepted", "application/json; charset=utf-8",
              doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", false);
        return 202;
    };
    // In slices, so that a server being stopped does not wait out a long write deadline.
    const auto giveUp = std::chrono::steady_clock::now() + actionWait_;
    while (result.wait_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(100),
                                                               actionWait_)) != std::future_status::ready) {
        {
            std::lock_guard lock(stopMutex_);
            if (stopping_)
                return queued("zápis zůstal ve frontě linky, HTTP server brány se zastavuje; jeho výsledek "
                              "zatím není znám, může být ještě proveden");
        }
        if (std::chrono::steady_clock::now() >= giveUp)
            return queued("zápis je stále ve frontě linky a může být ještě proveden; jeho výsledek zatím "
                          "není znám, sledujte hodnoty modulu");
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
    mg_send_mime_file2(conn, full.c_str(), mime, kConsoleHeaders);
    return 200;
}

} // namespace trivexd
