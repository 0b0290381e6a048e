#include "HttpAuth.h"

#include "Log.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <strings.h>
#include <time.h>

namespace trivexd {
namespace {

bool ConstantEqual(std::string_view a, std::string_view b) {
    // The length of a token or a hash is no secret; its bytes are.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// crypt_rn's output for a phrase and a setting (a whole hash or a salt); empty when it fails.
std::string Crypt(std::string_view phrase, const std::string& setting) {
    auto data = std::make_unique<crypt_data>();
    std::string copy(phrase);
    const char* out = crypt_rn(copy.c_str(), setting.c_str(), data.get(), sizeof *data);
    std::string result = out ? out : "";
    OPENSSL_cleanse(copy.data(), copy.size());
    OPENSSL_cleanse(data.get(), sizeof *data);
    // A failing crypt_rn may still write a "*0"-like marker; only a real hash begins with '$'.
    return !result.empty() && result.front() == '$' ? result : std::string();
}

bool ValidUserName(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-' || c == '@';
    });
}

// A whole crypt(3) string of a method libcrypt counts as fit: a setting alone, or a legacy DES
// or MD5 hash, is not.
bool ValidHash(const std::string& hash) {
    if (hash.size() < 4 || hash.front() != '$' || crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK)
        return false;
    // Hashing anything with the string as its setting gives a string as long, with the same salt:
    // a hash cut short or with a changed salt does not.
    const std::string other = Crypt("", hash);
    const std::size_t salt = hash.rfind('$');
    return other.size() == hash.size() && other.compare(0, salt, hash, 0, salt) == 0;
}

} // namespace

const char* RoleName(Role role) {
    return role == Role::Operator ? "operator" : "viewer";
}

std::vector<UsersError> ParseUsers(std::string_view text, std::vector<HttpUser>& users) {
    std::vector<UsersError> errors;
    std::set<std::string> names;
    int number = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        std::string line(text.substr(begin, end - begin));
        begin = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const std::size_t c1 = line.find(':');
        const std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos) {
            errors.push_back({number, "očekává se uživatel:role:hash"});
            continue;
        }
        HttpUser u{line.substr(0, c1), Role::Viewer, line.substr(c2 + 1)};
        const std::string role = line.substr(c1 + 1, c2 - c1 - 1);
        if (!ValidUserName(u.name)) {
            errors.push_back({number, "neplatné jméno uživatele (písmena bez diakritiky, číslice a . _ - @, "
                                      "nejvýš 64 znaků)"});
            continue;
        }
        if (role == "operator") {
            u.role = Role::Operator;
        } else if (role != "viewer") {
            errors.push_back({number, "neznámá role „" + role + "“ (operator nebo viewer)"});
            continue;
        }
        if (!ValidHash(u.hash)) {
            errors.push_back(
                {number, "hash uživatele „" + u.name +
                             "“ není řetězec crypt(3) metodou yescrypt ($y$) nebo SHA-512 ($6$); "
                             "vytvořte jej příkazem mkpasswd -m yescrypt"});
            continue;
        }
        if (!names.insert(u.name).second) {
            errors.push_back({number, "uživatel „" + u.name + "“ je v souboru podruhé"});
            continue;
        }
        users.push_back(std::move(u));
    }
    if (users.empty() && errors.empty())
        errors.push_back({0, "soubor neobsahuje žádného uživatele"});
    return errors;
}

std::string HashCostSetting(const std::string& hash) {
    // The salt is the field before the last '$'; what precedes it names the method and cost.
    const std::size_t last = hash.rfind('$');
    const std::size_t salt = last == std::string::npos || last == 0 ? last : hash.rfind('$', last - 1);
    return salt == std::string::npos ? std::string() : hash.substr(0, salt + 1);
}

bool LoopbackHost(const char* host) {
    if (!host)
        return false;
    std::string_view h(host);
    for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (h.size() < name.size() || strncasecmp(h.data(), name.data(), name.size()) != 0)
            continue;
        std::string_view rest = h.substr(name.size());
        if (rest.empty())
            return true;
        // RFC 9110, 7.2: Host = uri-host [ ":" port ].
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6)
            return false;
        rest.remove_prefix(1);
        return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               std::stoul(std::string(rest)) <= 65535;
    }
    return false;
}

bool CheckPassword(const std::string& hash, std::string_view password) {
    const std::string out = Crypt(password, hash);
    return !out.empty() && ConstantEqual(out, hash);
}

std::string RandomToken(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        return {};
    return Hex(buf.data(), buf.size());
}

nlohmann::json SessionJson(const Session& session) {
    return {{"user", session.user}, {"role", RoleName(session.role)}, {"csrf", session.csrf}};
}

bool MetricsKeyMatches(const char* authorization, const std::string& key) {
    // RFC 6750, 2.1: "Bearer" and the token; the scheme's name is case-insensitive (RFC 9110, 11.1).
    if (!authorization || key.empty() || strncasecmp(authorization, "Bearer ", 7) != 0)
        return false;
    std::string_view given(authorization + 7);
    while (!given.empty() && given.front() == ' ')
        given.remove_prefix(1);
    return ConstantEqual(given, key);
}

GateVerdict Gate(bool loginRequired, std::string_view method, std::string_view path, const Session* session,
                 const char* csrfHeader, bool metricsKey) {
    if (method == "GET" || method == "HEAD") {
        if (!loginRequired || session || path == "/login" || (metricsKey && path == "/metrics"))
            return GateVerdict::Allow;
        const bool machine = path == "/metrics" || path.substr(0, 5) == "/api/";
        return machine ? GateVerdict::Unauthorized : GateVerdict::LoginPage;
    }
    if (method != "POST")
        return GateVerdict::Forbidden;
    // The login needs no session; its own limit guards it.
    if (path == "/login")
        return GateVerdict::Allow;
    if (!session)
        return loginRequired ? GateVerdict::Unauthorized : GateVerdict::Forbidden;
    // The cookie comes with a forged request too; the token only with the page's own.
    if (!csrfHeader || session->csrf.empty() || !ConstantEqual(csrfHeader, session->csrf))
        return GateVerdict::Forbidden;
    // Logging out is no action on the plant: a viewer may too.
    if (path == "/logout" || session->role == Role::Operator)
        return GateVerdict::Allow;
    return GateVerdict::Forbidden;
}

HttpAuth::HttpAuth(std::vector<HttpUser> users) : HttpAuth(std::move(users), Limits{}) {}

namespace {

// CPU time of this thread: what a hash costs, whatever else the machine does meanwhile.
std::chrono::nanoseconds ThreadCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace

HttpAuth::HttpAuth(std::vector<HttpUser> users, Limits limits, Hasher hasher)
    : users_(std::move(users)), limits_(limits), hasher_(std::move(hasher)) {
    open_ = {"", Role::Operator, RandomToken()};
    if (users_.empty())
        return;
    // An unknown name is checked against a hash of the method and cost of the most expensive
    // hash in the file, so that it costs as long as a wrong password does. Within a method the
    // cost could be read from the setting, across methods it cannot: each distinct setting is
    // hashed once and timed.
    std::map<std::string, const HttpUser*> settings;
    for (const HttpUser& u : users_)
        settings.emplace(HashCostSetting(u.hash), &u);
    const HttpUser* model = settings.begin()->second;
    if (settings.size() > 1) {
        std::chrono::nanoseconds most{-1};
        for (const auto& [setting, user] : settings) {
            const auto before = ThreadCpuTime();
            Crypt(RandomToken(), user->hash);
            if (const auto took = ThreadCpuTime() - before; took > most) {
                most = took;
                model = user;
            }
        }
    }
    // A salt of its own, from libcrypt's generator for the method, under the model's cost.
    const std::string cost = HashCostSetting(model->hash);
    const std::string method = cost.substr(0, cost.find('$', 1) + 1);
    char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
    if (!cost.empty() && crypt_gensalt_rn(method.c_str(), 0, nullptr, 0, salt, sizeof salt)) {
        const std::string generated(salt);
        const std::string decoy = Crypt(RandomToken(), cost + generated.substr(generated.rfind('$') + 1));
        if (HashCostSetting(decoy) == cost)
            dummyHash_ = decoy;
    }
    // The model itself costs the same: an unknown name never logs in, whatever matches.
    if (dummyHash_.empty())
        dummyHash_ = model->hash;
}

std::string HttpAuth::Hash(std::string_view phrase, const std::string& setting) const {
    return hasher_ ? hasher_(phrase, setting) : Crypt(phrase, setting);
}

std::string HttpAuth::Key(std::string_view cookie) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!EVP_Digest(cookie.data(), cookie.size(), digest, &len, EVP_sha256(), nullptr))
        return {};
    return Hex(digest, len);
}

void HttpAuth::Expire(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.created >= limits_.lifetime || now - it->second.seen >= limits_.idle)
            it = sessions_.erase(it);
        else
            ++it;
    }
}

std::optional<Session> HttpAuth::Find(std::string_view cookie, Clock::time_point now) {
    if (!LoginRequired())
        return open_;
    if (cookie.empty())
        return std::nullopt;
    const std::string key = Key(cookie);
    std::lock_guard lock(mutex_);
    Expire(now);
    const auto it = sessions_.find(key);
    if (key.empty() || it == sessions_.end())
        return std::nullopt;
    it->second.seen = now;
    return it->second.session;
}

HttpAuth::LoginResult HttpAuth::Login(std::string_view user, std::string_view password,
                                      const std::string& peer, Clock::time_point now) {
    LoginResult result;
    if (!LoginRequired())
        return result;
    const auto secondsLeft = [&](Clock::time_point until) {
        return static_cast<int>(
            std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(until - now).count()));
    };
    {
        std::lock_guard lock(mutex_);
        if (peers_.size() >= limits_.peers && !peers_.count(peer)) {
            // Forget a peer touched least recently; one blocked or being checked stays.
            auto victim = peers_.end();
            for (auto it = peers_.begin(); it != peers_.end(); ++it)
                if (it->second.blockedUntil <= now && it->second.checking == 0 &&
                    (victim == peers_.end() || it->second.touched < victim->second.touched))
                    victim = it;
            if (victim == peers_.end()) {
                result.outcome = LoginResult::Limited;
                result.retryAfterS = static_cast<int>(limits_.block.count());
                return result;
            }
            peers_.erase(victim);
        }
        Peer& p = peers_[peer];
        p.touched = now;
        if (now < p.blockedUntil) {
            ++p.refused;
            result.outcome = LoginResult::Limited;
            result.retryAfterS = secondsLeft(p.blockedUntil);
            return result;
        }
        std::erase_if(p.failures, [&](Clock::time_point t) { return now - t >= limits_.window; });
        // An attempt counts before its hash is computed: parallel attempts would all pass a check
        // that counts only finished ones.
        if (p.failures.size() + p.checking >= limits_.failures) {
            ++p.refused;
            result.outcome = LoginResult::Limited;
            result.retryAfterS = secondsLeft(p.failures.empty() ? now + std::chrono::seconds(1)
                                                                : p.failures.front() + limits_.window);
            return result;
        }
        ++p.checking;
    }

    // Hashing takes milliseconds of CPU; no lock is held meanwhile.
    const HttpUser* found = nullptr;
    for (const HttpUser& u : users_)
        if (ConstantEqual(u.name, user))
            found = &u;
    const std::string& hash = found ? found->hash : dummyHash_;
    const std::string out = Hash(password, hash);
    const bool ok = !out.empty() && ConstantEqual(out, hash) && found;

    std::lock_guard lock(mutex_);
    // A peer being checked is never forgotten (see above), so this is the same entry.
    Peer& p = peers_[peer];
    if (p.checking > 0)
        --p.checking;
    if (!ok) {
        p.failures.push_back(now);
        if (p.failures.size() >= limits_.failures) {
            p.failures.clear();
            p.blockedUntil = now + limits_.block;
            p.refused = 0;
            // One line per episode; the names tried are not logged (a password is typed into the
            // wrong field often enough).
            Log("přihlašování z adresy " + peer + " omezeno na " + std::to_string(limits_.block.count()) +
                " s po " + std::to_string(limits_.failures) + " neúspěšných pokusech během " +
                std::to_string(limits_.window.count()) + " s");
        }
        return result;
    }
    p.failures.clear();
    Expire(now);
    while (sessions_.size() >= limits_.sessions) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second.seen < oldest->second.seen)
                oldest = it;
        sessions_.erase(oldest);
    }
    result.cookie = RandomToken();
    result.session = {found->name, found->role, RandomToken()};
    if (result.cookie.empty() || result.session.csrf.empty())
        return result; // no randomness, no session
    sessions_[Key(result.cookie)] = {result.session, now, now};
    result.outcome = LoginResult::Ok;
    Log("uživatel „" + found->name + "“ (" + RoleName(found->role) + ") přihlášen z adresy " + peer);
    return result;
}

void HttpAuth::Logout(std::string_view cookie) {
    if (cookie.empty())
        return;
    const std::string key = Key(cookie);
    std::lock_guard lock(mutex_);
    sessions_.erase(key);
}

} // namespace trivexd
