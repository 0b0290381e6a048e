#include "HttpServer.h"

#include "Log.h"
#include "PrivateFile.h"

#include <civetweb.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace trivexd {
namespace {

// A declared body larger than this is refused before anything else, and before any of it is read.
constexpr long long kMaxBody = 64 * 1024;
// A login's body: a name and a password.
constexpr long long kMaxLoginBody = 4 * 1024;
constexpr const char* kCookie = "trivexd-session";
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

// The methods a known path answers; null for a path no route serves.
const char* MethodsOf(const std::string& path) {
    if (path == "/login")
        return "GET, HEAD, POST";
    if (path == "/logout")
        return "POST";
    if (path == "/metrics" || path == "/api/lines" || path == "/api/modules" || path == "/api/session")
        return "GET, HEAD";
    // A module's own path; what lies below it (its actions) is for the routes that serve it.
    const std::string modules = "/api/modules/";
    if (path.size() > modules.size() && path.rfind(modules, 0) == 0 &&
        path.find('/', modules.size()) == std::string::npos)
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

// The page runs no script and is shown in no frame of another site.
constexpr const char* kPageHeaders =
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n";

int LogMessage(const mg_connection*, const char* message) {
    Log(std::string("HTTP: ") + message);
    return 1;
}

} // namespace

HttpServer::HttpServer(HttpConfig config, std::function<HealthView()> view)
    : config_(std::move(config)), auth_(std::make_unique<HttpAuth>(config_.users)), view_(std::move(view)) {}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Start(std::string& error) {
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
              (std::string(kPageHeaders) + "WWW-Authenticate: Session realm=\"trivexd\"\r\n").c_str());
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

    // Already decoded, and with any "." and ".." segments still in place.
    const std::string path = ri->request_uri ? ri->request_uri : "";
    if (path.empty() || path.front() != '/' || DotSegment(path))
        return Text(conn, 404, "Not Found", "nenalezeno", head);
    if (const char* methods = MethodsOf(path); methods && !Accepts(methods, method)) {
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
        Reply(conn, 200, "OK", "text/html; charset=utf-8", LoginPage(""), head, kPageHeaders);
        return 200;
    }
    if (post)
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
    if (path == "/api/session")
        return json(SessionJson(session));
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
