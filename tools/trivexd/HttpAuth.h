// The console's login: users with a role from a file of crypt(3) hashes, sessions behind a random
// cookie, a CSRF token per session, and a limit on failed logins per peer. Safe to call from every
// worker of the HTTP server at once; nothing here waits on anything but its own short lock.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trivexd {

enum class Role { Operator, Viewer };
const char* RoleName(Role role);

struct HttpUser {
    std::string name;
    Role role = Role::Viewer;
    std::string hash; // a crypt(3) string; never the password
    bool operator==(const HttpUser&) const = default;
};

struct UsersError {
    int line = 0; // 0: the file as a whole
    std::string text;
};

// "user:role:hash" lines; blank lines and lines beginning with '#' are skipped. A faulty line is
// named by its number, never by its hash field (which might be a password put there by mistake).
std::vector<UsersError> ParseUsers(std::string_view text, std::vector<HttpUser>& users);

// Whether password gives hash under crypt(3); the two strings are compared in constant time.
bool CheckPassword(const std::string& hash, std::string_view password);

// The part of a crypt(3) string that sets its method and cost, without salt and hash:
// "$6$rounds=400000$" of "$6$rounds=400000$salt$hash", "$y$j9T$" of a yescrypt hash.
std::string HashCostSetting(const std::string& hash);

// Whether a Host header names this machine's loopback: 127.0.0.1, localhost or [::1], with or
// without a port. A page of another site whose name was made to point at 127.0.0.1 (DNS
// rebinding) sends its own name.
bool LoopbackHost(const char* host);

// Hex of n random bytes from OpenSSL's generator; empty when it fails.
std::string RandomToken(std::size_t bytes = 32);

struct Session {
    std::string user; // empty without a login
    Role role = Role::Operator;
    std::string csrf;
};

// GET /api/session: {"user": "<name or empty>", "role": "operator" | "viewer", "csrf": "<token>"}.
nlohmann::json SessionJson(const Session& session);

// What the gate says of a request.
enum class GateVerdict {
    Allow,
    LoginPage,    // a page without a session: sent to /login
    Unauthorized, // 401: the API or an action without a session
    Forbidden,    // 403: no or a wrong CSRF token, or a viewer's action
};

// The whole decision, alike for every route. session: the request's valid session, or without a
// login the process's own one; null when none. csrfHeader: X-CSRF-Token as sent (null: absent).
// metricsKey: the request carries the scrapers' key (MetricsKeyMatches), which opens /metrics only.
GateVerdict Gate(bool loginRequired, std::string_view method, std::string_view path, const Session* session,
                 const char* csrfHeader, bool metricsKey = false);

// Whether an Authorization header is "Bearer <key>" for a key that is set; compared in constant time.
bool MetricsKeyMatches(const char* authorization, const std::string& key);

class HttpAuth {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::seconds lifetime{12 * 3600}; // a session ends this long after its login
        std::chrono::seconds idle{30 * 60};       // or this long after its last request
        std::size_t sessions = 64;                // at most; a new login ends the longest idle one
        unsigned failures = 5;                    // failed logins from one peer within the window
        std::chrono::seconds window{60};
        std::chrono::seconds block{60}; // then its logins are refused for this long
        std::size_t peers = 1024;       // peers remembered for the limit
    };

    // crypt(3) of a phrase under a setting (a whole hash or a salt); empty when it fails.
    using Hasher = std::function<std::string(std::string_view phrase, const std::string& setting)>;

    // users empty: no login; every request acts as an operator with the process's own CSRF token.
    // hasher: libcrypt when empty; tests pass one that counts or holds its calls.
    explicit HttpAuth(std::vector<HttpUser> users);
    HttpAuth(std::vector<HttpUser> users, Limits limits, Hasher hasher = {});

    bool LoginRequired() const { return !users_.empty(); }

    // The session of a cookie's value (refreshing its idle time), or without a login the process's
    // own. Nothing when the cookie names no live session.
    std::optional<Session> Find(std::string_view cookie, Clock::time_point now);

    struct LoginResult {
        enum { Ok, Refused, Limited } outcome = Refused;
        std::string cookie; // Ok: the new session's cookie value
        Session session;
        int retryAfterS = 0; // Limited: seconds until the peer may try again
    };
    // Checks user and password for a peer (its address as text). A peer over the limit is refused
    // without a check, so that a flood costs no hashing.
    LoginResult Login(std::string_view user, std::string_view password, const std::string& peer,
                      Clock::time_point now);
    void Logout(std::string_view cookie);

    // The hash an unknown name is checked against: of the method and cost of the users' most
    // expensive hash, so that a wrong name costs what a wrong password costs.
    const std::string& DecoyHash() const { return dummyHash_; }

  private:
    struct Live {
        Session session;
        Clock::time_point created, seen;
    };
    struct Peer {
        std::vector<Clock::time_point> failures; // within the window
        Clock::time_point blockedUntil{};
        unsigned refused = 0;  // attempts refused in the current block
        unsigned checking = 0; // attempts being hashed now: they count as failures until known
        Clock::time_point touched{};
    };
    static std::string Key(std::string_view cookie);
    void Expire(Clock::time_point now);
    std::string Hash(std::string_view phrase, const std::string& setting) const;

    std::vector<HttpUser> users_;
    Limits limits_;
    Hasher hasher_;
    std::string dummyHash_; // checked for an unknown user, so that timing does not tell who exists
    Session open_;          // the session of every request without a login
    std::mutex mutex_;
    std::map<std::string, Live> sessions_; // by a digest of the cookie, so that a lookup leaks nothing
    std::map<std::string, Peer> peers_;
};

} // namespace trivexd
