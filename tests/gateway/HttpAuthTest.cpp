// The console's login: the users file, password checks, the gate's decision for every kind of
// request, sessions and their expiry, and the limit on failed logins.
#include "HttpAuth.h"
#include "TestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using trivexd::Gate;
using trivexd::GateVerdict;
using trivexd::HttpAuth;
using trivexd::HttpUser;
using trivexd::Role;
using trivexd::Session;

// crypt(3) strings of "tajne-heslo" (SHA-512, as openssl passwd -6 makes) and of "jine-heslo"
// (yescrypt, as mkpasswd -m yescrypt makes).
const std::string kSha512 = "$6$abcdefgh12345678$YKhkdHY/YHnAynIXAPvZSNE0Lhh4BsWqTd0pXvyrc3/"
                            "pb9OUspexGLKe5xFNhLuksRi75Z9WXS8ne6xzLhe2j/";
const std::string kYescrypt = "$y$j9T$F5Jx5fExrKuJdFNS5j.9m/$z3H36AtIBk6VIKgZmx8krRep1kcUSJqxrUnGArQDD13";
// "tajne-heslo" under SHA-512-crypt at costs of its own (mkpasswd -m sha-512 -R N): 20 times the
// default of 5000 rounds, and a fifth of it.
const std::string kSha512Costly =
    "$6$rounds=100000$Kq3vX8pLm2Rt7WzA$DVF6QpRVAC9cbHyThO8Ok.BygXST3Cscb72bvUzs."
    "uS0O93XE69OS1hduiZePKQbubKZsXH3A8RsKxW.vcd.R.";
const std::string kSha512Cheap =
    "$6$rounds=1000$Hn4cY7uJ1eQw9SdF$ixLKjHMcNFVRsx/oP7Cmff/adKoJnRIu2s9ZkxxfWixGpEimGB"
    "hnxOTmgpxRw.PzNzEdorCN1tlqsz9IE5ItE1";

// The text mixes CRLF and LF endings on purpose. adam's hash is followed by "\r\n" and must still
// come out equal to kSha512, so a carriage return left on the last field would fail the comparison
// below. The line of two spaces counts as blank.
TEST(HttpUsers, ReadsUsersWithTheirRolesSkippingCommentsAndBlankLines) {
    std::vector<HttpUser> users;
    const auto errors = trivexd::ParseUsers("# technici\r\nadam:operator:" + kSha512 +
                                                "\r\n\n  \neva.n@linka-2:viewer:" + kYescrypt + "\n",
                                            users);
    // The message reads errors[0] only when the assertion fails, and then the list has at least
    // one element.
    ASSERT_TRUE(errors.empty()) << errors[0].line << ": " << errors[0].text;
    // An ASSERT rather than an EXPECT, because the next two lines index the vector.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0], (HttpUser{"adam", Role::Operator, kSha512}));
    EXPECT_EQ(users[1], (HttpUser{"eva.n@linka-2", Role::Viewer, kYescrypt}));
}

// Errors come back as a list with line numbers, while the users go into the second argument. The
// fault texts are matched by a fragment, so their wording around it may change. The hash must stay
// out of them, since such a message can end up in a log or on a terminal.
TEST(HttpUsers, RefusesEachFaultyLineByItsNumberWithoutShowingItsHash) {
    struct Case {
        const char* what;
        std::string line;
        const char* says;
    };
    // Most of these lines name adam, who already has a valid entry above them. The expected text
    // therefore also fixes which fault is reported: "adam:admin:..." is an unknown role and not a
    // second entry. Only the last case, faultless on its own, is reported as a duplicate.
    const Case cases[] = {
        {"unknown role", "adam:admin:" + kSha512, "neznámá role „admin“"},
        {"a plain password", "adam:operator:heslo123", "není řetězec crypt(3)"},
        {"a legacy MD5 hash", "adam:operator:$1$hKvoWL8w$pwe1YETwYyiBTL448wolU1", "není řetězec crypt(3)"},
        {"a salt without its hash", "adam:operator:$6$abcdefgh12345678$", "není řetězec crypt(3)"},
        {"a hash cut short", "adam:operator:" + kSha512.substr(0, kSha512.size() - 4),
         "není řetězec crypt(3)"},
        {"no role", "adam:" + kSha512, "uživatel:role:hash"},
        {"a name with a space", "ad am:viewer:" + kSha512, "neplatné jméno"},
        {"an empty name", ":viewer:" + kSha512, "neplatné jméno"},
        {"a second entry", "adam:viewer:" + kYescrypt, "podruhé"},
    };
    // The line under test comes third, after a comment and a valid entry. The expected number 3
    // thus shows that skipped comment lines are counted too.
    for (const Case& c : cases) {
        std::vector<HttpUser> users;
        const auto errors =
            trivexd::ParseUsers("# první řádek\nadam:operator:" + kSha512 + "\n" + c.line + "\n", users);
        // Exactly one error: a faulty line must not be reported twice, and the valid entry above
        // it must not be reported at all.
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0].line, 3) << c.what;
        EXPECT_NE(errors[0].text.find(c.says), std::string::npos) << c.what << ": " << errors[0].text;
        // The last field is what follows the last colon; with the role missing, as in
        // "adam:$6$...", that is still the hash. The plain password is covered as well: "heslo123"
        // must not be repeated in the message.
        const std::string hash = c.line.substr(c.line.rfind(':') + 1);
        // An empty string is found in every text and a very short one may turn up by chance, so
        // neither could show that a hash leaked.
        if (hash.size() > 4) {
            EXPECT_EQ(errors[0].text.find(hash), std::string::npos) << c.what << ": " << errors[0].text;
        }
    }
    std::vector<HttpUser> users;
    // A file with comments but no user is an error of its own. It belongs to no single line, so it
    // carries 0, which no real line has because counting starts at 1.
    const auto none = trivexd::ParseUsers("# nikdo\n", users);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].line, 0);
}

TEST(HttpUsers, ChecksPasswordsOfBothMethods) {
    EXPECT_TRUE(trivexd::CheckPassword(kSha512, "tajne-heslo"));
    EXPECT_TRUE(trivexd::CheckPassword(kYescrypt, "jine-heslo"));
    // One character short and, below, one space too many: the password is neither cut nor trimmed
    // before it is hashed.
    EXPECT_FALSE(trivexd::CheckPassword(kSha512, "tajne-hesl"));
    EXPECT_FALSE(trivexd::CheckPassword(kSha512, "tajne-heslo "));
    EXPECT_FALSE(trivexd::CheckPassword(kYescrypt, ""));
    // The stored text and the password are equal here, so a check that fell back to comparing them
    // directly would let this through.
    EXPECT_FALSE(trivexd::CheckPassword("heslo", "heslo")) << "a plain string is no hash";
}

TEST(HttpUsers, TellsAHashsMethodAndCostFromItsSaltAndHash) {
    // The setting is the part in front of the salt. A hash of the default cost names no rounds, so
    // just the method prefix remains; the costly one keeps its rounds field, and yescrypt keeps
    // its parameter field. Text that is no crypt string gives an empty setting.
    EXPECT_EQ(trivexd::HashCostSetting(kSha512), "$6$");
    EXPECT_EQ(trivexd::HashCostSetting(kSha512Costly), "$6$rounds=100000$");
    EXPECT_EQ(trivexd::HashCostSetting(kYescrypt), "$y$j9T$");
    EXPECT_EQ(trivexd::HashCostSetting("heslo"), "");
}

// Without a login only this machine's own names are answered: a page of another site whose name
// was made to resolve to 127.0.0.1 (DNS rebinding) sends its own name in Host (RFC 9110, 7.2).
TEST(HttpGate, KnowsTheLoopbackNamesOfHost) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"localhost:8080", true},
        {"LocalHost", true}, // a host name ignores case
        {"[::1]:65535", true},
        {"[::1]", true},
        {"evil.example:8080", false},
        {"evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example:8080", false},
        {"127.0.0.1:8080@evil.example", false},
        {"127.0.0.2:8080", false},
        {"::1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:80x", false},
        {" 127.0.0.1", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trivexd::LoopbackHost(c.host), c.loopback) << (c.host ? c.host : "(none)");
}

// Every kind of request against the gate: the whole policy in one table.
TEST(HttpGate, DecidesEveryKindOfRequest) {
    // The three tokens differ, so a row can present the token of another session and expect a
    // refusal.
    const Session op{"adam", Role::Operator, "t0k3n"};
    const Session viewer{"eva", Role::Viewer, "v13w"};
    // The shape of the session that HttpAuth::Find returns when there are no users: an empty name
    // and the operator role.
    const Session open{"", Role::Operator, "pr0c3ss"};
    constexpr auto A = GateVerdict::Allow, L = GateVerdict::LoginPage, U = GateVerdict::Unauthorized,
                   F = GateVerdict::Forbidden;
    // A null session means that nobody is logged in. A null csrf means that no token was sent,
    // which is kept apart from an empty one; both are refused for an action.
    struct Case {
        bool login;
        const char* method;
        const char* path;
        const Session* session;
        const char* csrf;
        GateVerdict verdict;
    };
    // The rows also fix the order of the checks. A missing session is answered before the token is
    // looked at, so POST /logout with "t0k3n" but no session is Unauthorized, not Forbidden. A
    // viewer's correct token does not make up for the missing role on a preset, yet it is enough
    // for /logout, which needs no operator. "t0k3" shows that a prefix of the token is not
    // accepted.
    const Case cases[] = {
        // Without a login: reading is open; an action still needs the process's token.
        {false, "GET", "/api/modules", &open, nullptr, A},
        {false, "GET", "/metrics", &open, nullptr, A},
        {false, "POST", "/api/modules/a/preset", &open, "pr0c3ss", A},
        {false, "POST", "/api/modules/a/preset", &open, nullptr, F},
        {false, "POST", "/api/modules/a/preset", &open, "jiny", F},
        // With a login, and no session: the API and the metrics 401, a page to /login.
        {true, "GET", "/api/modules", nullptr, nullptr, U},
        {true, "GET", "/api/session", nullptr, nullptr, U},
        {true, "HEAD", "/metrics", nullptr, nullptr, U},
        {true, "GET", "/", nullptr, nullptr, L},
        {true, "GET", "/module/a", nullptr, nullptr, L},
        {true, "GET", "/login", nullptr, nullptr, A},
        {true, "POST", "/login", nullptr, nullptr, A},
        {true, "POST", "/logout", nullptr, "t0k3n", U},
        {true, "POST", "/api/modules/a/preset", nullptr, "t0k3n", U},
        // With a session: reading open to both roles.
        {true, "GET", "/api/modules", &viewer, nullptr, A},
        {true, "GET", "/", &op, nullptr, A},
        // Actions: the session's own token, and an operator.
        {true, "POST", "/api/modules/a/preset", &op, "t0k3n", A},
        {true, "POST", "/api/modules/a/preset", &op, nullptr, F},
        {true, "POST", "/api/modules/a/preset", &op, "", F},
        {true, "POST", "/api/modules/a/preset", &op, "t0k3", F},
        {true, "POST", "/api/modules/a/preset", &op, "v13w", F},
        {true, "POST", "/api/modules/a/preset", &viewer, "v13w", F},
        {true, "POST", "/logout", &viewer, "v13w", A},
        {true, "POST", "/logout", &viewer, nullptr, F},
        {true, "POST", "/logout", &op, "t0k3n", A},
        // Any other method is no reading.
        {true, "PUT", "/api/modules", &op, "t0k3n", F},
        {false, "DELETE", "/api/modules", &open, "pr0c3ss", F},
    };
    // The sixth argument, a matched metrics key, is left out here; the next test passes it. HEAD
    // /metrics without a session being Unauthorized in the table shows that leaving it out grants
    // nothing.
    for (const Case& c : cases)
        EXPECT_EQ(Gate(c.login, c.method, c.path, c.session, c.csrf), c.verdict)
            << (c.login ? "login " : "open ") << c.method << " " << c.path << " as "
            << (c.session ? c.session->user : "nobody") << " with " << (c.csrf ? c.csrf : "no token");
}

// The scrapers' key opens /metrics for reading and nothing else.
TEST(HttpGate, TheMetricsKeyOpensTheMetricsOnly) {
    constexpr auto A = GateVerdict::Allow, L = GateVerdict::LoginPage, U = GateVerdict::Unauthorized;
    EXPECT_EQ(Gate(true, "GET", "/metrics", nullptr, nullptr, true), A);
    EXPECT_EQ(Gate(true, "HEAD", "/metrics", nullptr, nullptr, true), A);
    EXPECT_EQ(Gate(true, "GET", "/api/modules", nullptr, nullptr, true), U);
    // The path is compared exactly. With a trailing slash it is no longer the metrics but an
    // ordinary page, hence the login page and not Unauthorized.
    EXPECT_EQ(Gate(true, "GET", "/metrics/", nullptr, nullptr, true), L);
    // The right path with the wrong method: the key stands for no session, so an action gets the
    // same answer as from anybody not logged in.
    EXPECT_EQ(Gate(true, "POST", "/metrics", nullptr, nullptr, true), U);
    EXPECT_EQ(Gate(true, "POST", "/logout", nullptr, "x", true), U);
    EXPECT_EQ(Gate(true, "GET", "/metrics", nullptr, nullptr, false), U);
}

TEST(HttpGate, MatchesTheMetricsKeyAsABearerToken) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* header;
        bool matches;
    };
    // The scheme and the token follow different rules: more than one space between them is
    // accepted, but the token must match in full. The key has 32 characters; one fewer, one more
    // or another letter case is refused.
    const Case cases[] = {
        {"Bearer 0123456789abcdef0123456789abcdef", true},
        {"bearer 0123456789abcdef0123456789abcdef", true}, // the scheme is case-insensitive
        {"Bearer  0123456789abcdef0123456789abcdef", true},
        {"Bearer 0123456789abcdef0123456789abcde", false},
        {"Bearer 0123456789abcdef0123456789abcdef0", false},
        {"Bearer 0123456789ABCDEF0123456789abcdef", false}, // the token is not
        {"Basic 0123456789abcdef0123456789abcdef", false},
        {"0123456789abcdef0123456789abcdef", false},
        {"Bearer ", false},
        {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trivexd::MetricsKeyMatches(c.header, key), c.matches) << (c.header ? c.header : "(none)");
    // An empty token would equal an empty key, so the unset key has to be refused before any
    // comparison.
    EXPECT_FALSE(trivexd::MetricsKeyMatches("Bearer ", "")) << "no key set, nothing matches";
}

// Times are passed to Login and Find as arguments, so the tests move hours ahead of t0 without
// sleeping. The limit on failed logins is not set here and keeps the default of HttpAuth, which
// the tests below expect to be five failures.
struct AuthFixture : ::testing::Test {
    HttpAuth::Limits limits;
    HttpAuth::Clock::time_point t0 = HttpAuth::Clock::now();
    std::vector<HttpUser> users{{"adam", Role::Operator, kSha512}, {"eva", Role::Viewer, kYescrypt}};
    AuthFixture() {
        limits.lifetime = std::chrono::hours(8);
        limits.idle = std::chrono::minutes(10);
        // Small enough that a fourth login has to push out an existing session.
        limits.sessions = 3;
    }
};

TEST_F(AuthFixture, WithoutUsersEveryRequestIsTheProcesssOperator) {
    HttpAuth auth({});
    EXPECT_FALSE(auth.LoginRequired());
    // Neither the cookie nor the time matters without users: an empty cookie and an arbitrary one
    // 100 hours later give the same session.
    const auto a = auth.Find("", t0), b = auth.Find("cokoli", t0 + std::chrono::hours(100));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->role, Role::Operator);
    EXPECT_EQ(a->user, "");
    // Even at four bits a character, as in hexadecimal, 32 characters make 128 bits.
    EXPECT_GE(a->csrf.size(), 32u) << "128 bits at least";
    EXPECT_EQ(a->csrf, b->csrf) << "one token per process";
    EXPECT_NE(a->csrf, HttpAuth({}).Find("", t0)->csrf) << "another process, another token";
}

TEST_F(AuthFixture, LoginGivesASessionOfItsOwnThatLogoutEnds) {
    HttpAuth auth(users, limits);
    // With users configured, an empty cookie finds nothing, the opposite of the case above.
    EXPECT_FALSE(auth.Find("", t0));
    const auto a = auth.Login("adam", "tajne-heslo", "127.0.0.1", t0);
    ASSERT_EQ(a.outcome, HttpAuth::LoginResult::Ok);
    const auto b = auth.Login("eva", "jine-heslo", "127.0.0.1", t0);
    ASSERT_EQ(b.outcome, HttpAuth::LoginResult::Ok);
    EXPECT_GE(a.cookie.size(), 32u) << "128 bits at least";
    EXPECT_NE(a.cookie, b.cookie);
    EXPECT_NE(a.session.csrf, b.session.csrf);
    // The cookie and the token are drawn separately. If they were equal, whoever could read the
    // token from a page would also hold the session.
    EXPECT_NE(a.cookie, a.session.csrf);
    const auto found = auth.Find(a.cookie, t0 + std::chrono::seconds(1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user, "adam");
    EXPECT_EQ(found->role, Role::Operator);
    EXPECT_EQ(found->csrf, a.session.csrf);
    EXPECT_EQ(auth.Find(b.cookie, t0)->role, Role::Viewer);
    // A cookie without its first character must find nothing; partial matches do not count.
    EXPECT_FALSE(auth.Find(a.cookie.substr(1), t0));
    EXPECT_FALSE(auth.Find(a.session.csrf, t0)) << "the token is no cookie";
    auth.Logout(a.cookie);
    EXPECT_FALSE(auth.Find(a.cookie, t0));
    // Logout ends the session of the given cookie only; the other one, from the same peer, goes
    // on.
    EXPECT_TRUE(auth.Find(b.cookie, t0));
}

TEST_F(AuthFixture, WrongPasswordsAndUnknownUsersAreRefusedAlike) {
    HttpAuth auth(users, limits);
    // This is eva's password, so a check against any user's hash instead of the named user's would
    // let it pass.
    EXPECT_EQ(auth.Login("adam", "jine-heslo", "127.0.0.1", t0).outcome, HttpAuth::LoginResult::Refused);
    EXPECT_EQ(auth.Login("nikdo", "tajne-heslo", "127.0.0.1", t0).outcome, HttpAuth::LoginResult::Refused);
    // User names are compared with their case.
    EXPECT_EQ(auth.Login("ADAM", "tajne-heslo", "127.0.0.1", t0).outcome, HttpAuth::LoginResult::Refused);
    // Three failures from this peer are below the limit of five, so the right password is still
    // checked and accepted.
    EXPECT_EQ(auth.Login("adam", "tajne-heslo", "127.0.0.1", t0).cookie.empty(), false);
}

TEST_F(AuthFixture, SessionsEndWhenIdleOrOldAndTheLongestIdleGivesWayToANewOne) {
    HttpAuth auth(users, limits);
    using namespace std::chrono_literals;
    const auto idle = auth.Login("adam", "tajne-heslo", "127.0.0.1", t0).cookie;
    const auto busy = auth.Login("adam", "tajne-heslo", "127.0.0.1", t0).cookie;
    // Each successful Find restarts the idle time. Steps of 9 minutes stay below the 10 allowed;
    // the loop asks at 0, 9, 18 and so on up to 468 minutes.
    for (auto t = t0; t < t0 + 8h - 5min; t += 9min)
        ASSERT_TRUE(auth.Find(busy, t)) << "kept alive by its requests";
    // This session was last used at its login, 475 minutes earlier.
    EXPECT_FALSE(auth.Find(idle, t0 + 8h - 5min)) << "idle for longer than 10 min";
    EXPECT_FALSE(auth.Find(busy, t0 + 8h)) << "older than its lifetime, however busy";

    // An hour past the lifetime of both earlier sessions, so neither takes part in the eviction
    // that follows.
    const auto t1 = t0 + 9h;
    const auto first = auth.Login("eva", "jine-heslo", "127.0.0.1", t1).cookie;
    const auto second = auth.Login("eva", "jine-heslo", "127.0.0.1", t1 + 1s).cookie;
    const auto third = auth.Login("eva", "jine-heslo", "127.0.0.1", t1 + 2s).cookie;
    // Last uses are now 3 s for the first, 1 s for the second and 2 s for the third. Without this
    // request the first would be the one to go, so the test tells the longest idle from the
    // oldest.
    ASSERT_TRUE(auth.Find(first, t1 + 3s)); // now the second is the longest idle
    const auto fourth = auth.Login("eva", "jine-heslo", "127.0.0.1", t1 + 4s).cookie;
    EXPECT_FALSE(auth.Find(second, t1 + 5s)) << "the longest idle of three gave way";
    EXPECT_TRUE(auth.Find(first, t1 + 5s));
    EXPECT_TRUE(auth.Find(third, t1 + 5s));
    EXPECT_TRUE(auth.Find(fourth, t1 + 5s));
}

// Failures are counted by the peer address, the third argument of Login, and not by user name. The
// last part spreads ten failures 20 s apart, twice as many as the limit, and none of them is
// answered as limited.
TEST_F(AuthFixture, FailedLoginsFromOnePeerAreLimitedAndOthersAreNot) {
    using namespace std::chrono_literals;
    HttpAuth auth(users, limits);
    // Five failures at 0 to 4 s are still answered as refused; the limit shows from the sixth
    // attempt on.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(auth.Login("adam", "spatne", "127.0.0.2", t0 + i * 1s).outcome,
                  HttpAuth::LoginResult::Refused)
            << i;
    // Even the right password is refused while the peer is limited, unchecked.
    const auto limited = auth.Login("adam", "tajne-heslo", "127.0.0.2", t0 + 10s);
    EXPECT_EQ(limited.outcome, HttpAuth::LoginResult::Limited);
    // The wait is at least 1 while the block lasts, so a client is not told to retry at once.
    EXPECT_GE(limited.retryAfterS, 1);
    EXPECT_LE(limited.retryAfterS, 60);
    EXPECT_EQ(auth.Login("adam", "tajne-heslo", "127.0.0.1", t0 + 10s).outcome, HttpAuth::LoginResult::Ok)
        << "another peer logs in";
    // The fifth failure came at 4 s. At 65 s, 61 s later, the longest block of 60 s is over.
    EXPECT_EQ(auth.Login("adam", "tajne-heslo", "127.0.0.2", t0 + 4s + 61s).outcome,
              HttpAuth::LoginResult::Ok)
        << "after the block";

    // Failures spread wider than the window are no flood.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(auth.Login("eva", "spatne", "127.0.0.3", t0 + i * 20s).outcome,
                  HttpAuth::LoginResult::Refused)
            << i;
}

// Parallel attempts: each counts before its hash is computed, so no more of them are hashed than
// the limit lets fail. The hasher holds every attempt it gets until all have either reached it or
// come back without it.
TEST_F(AuthFixture, ParallelFailedLoginsCountBeforeTheyAreHashed) {
    // Guards the two counters and the release flag. All of these are declared before auth because
    // the hasher refers to them.
    std::mutex m;
    std::condition_variable cv;
    int hashing = 0, back = 0;
    bool release = false;
    // The hasher replaces crypt and blocks until released. It must not be called by the
    // constructor, which would then wait for a release that comes much later. Its result equals no
    // stored hash, so every attempt that gets here ends as refused.
    HttpAuth auth(users, limits, [&](std::string_view, const std::string&) {
        std::unique_lock lock(m);
        ++hashing;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::string("$6$x$wrong");
    });
    constexpr int kAttempts = 12;
    // Sized in advance: each thread writes its own element, so the results need no lock.
    std::vector<HttpAuth::LoginResult> results(kAttempts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAttempts; ++i)
        threads.emplace_back([&, i] {
            // Called without holding m, because the hasher locks it too and would otherwise
            // deadlock.
            results[i] = auth.Login("adam", "spatne", "127.0.0.2", t0);
            std::lock_guard lock(m);
            ++back;
            cv.notify_all();
        });
    {
        // With the limit kept, 5 attempts wait in the hasher and 7 have come back, which makes 12.
        // If attempts were counted only after hashing, all 12 would be waiting here; the sum would
        // be the same, and the check of hashing below would fail.
        std::unique_lock lock(m);
        // Bounded, so that a fault shows as a failure and not as a hang.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return hashing + back == kAttempts; });
        // Set after a time-out as well, otherwise the threads in the hasher would never end and
        // the joins would hang.
        release = true;
    }
    cv.notify_all();
    // After the joins no other thread is left, so the counters and results are read without the
    // lock.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(hashing, 5) << "as many hashed as may fail";
    int refused = 0, limited = 0;
    for (const auto& r : results) {
        refused += r.outcome == HttpAuth::LoginResult::Refused;
        limited += r.outcome == HttpAuth::LoginResult::Limited;
        if (r.outcome == HttpAuth::LoginResult::Limited) {
            EXPECT_GE(r.retryAfterS, 1);
        }
    }
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(limited, kAttempts - 5);
    // The hasher would turn even this right password into a refusal, so Limited shows that it was
    // not asked.
    EXPECT_EQ(auth.Login("adam", "tajne-heslo", "127.0.0.2", t0).outcome, HttpAuth::LoginResult::Limited)
        << "the five failures started the block";
}

// An unknown name is checked against a decoy of the method and cost of the most expensive hash in
// the file, whatever its place; one crypt call, as for a known name.
TEST(HttpDecoy, TakesTheMethodAndCostOfTheMostExpensiveHash) {
    struct Case {
        const char* what;
        std::vector<std::string> hashes;
        std::string cost;
    };
    // The pair in both orders rules out taking the first or the last entry. The yescrypt case
    // compares across methods, where the number of rounds alone decides nothing.
    const Case cases[] = {
        {"one default SHA-512", {kSha512}, "$6$"},
        {"a costly SHA-512 after a default one", {kSha512, kSha512Costly}, "$6$rounds=100000$"},
        {"a costly SHA-512 before a default one", {kSha512Costly, kSha512}, "$6$rounds=100000$"},
        {"yescrypt after a cheap SHA-512", {kSha512Cheap, kYescrypt}, "$y$j9T$"},
        {"one costly SHA-512", {kSha512Costly}, "$6$rounds=100000$"},
    };
    for (const Case& c : cases) {
        std::vector<HttpUser> users;
        for (std::size_t i = 0; i < c.hashes.size(); ++i)
            users.push_back({"u" + std::to_string(i), Role::Operator, c.hashes[i]});
        std::vector<std::string> settings;
        // Records the setting of each call and returns an empty string, so both logins below fail;
        // only the number of calls and their settings matter.
        HttpAuth auth(users, HttpAuth::Limits{}, [&](std::string_view, const std::string& setting) {
            settings.push_back(setting);
            return std::string();
        });
        EXPECT_EQ(trivexd::HashCostSetting(auth.DecoyHash()), c.cost) << c.what;
        // The decoy shares the cost of a real hash but must not be a copy of one, or that user's
        // password would match it.
        EXPECT_EQ(std::count(c.hashes.begin(), c.hashes.end(), auth.DecoyHash()), 0)
            << c.what << ": a salt of its own";
        EXPECT_FALSE(trivexd::CheckPassword(auth.DecoyHash(), "tajne-heslo")) << c.what;

        auth.Login("nikdo", "tajne-heslo", "127.0.0.1", HttpAuth::Clock::now());
        // The constructor has made no call through the hasher, so this one belongs to the login. A
        // missing call would answer unknown names faster and give them away.
        ASSERT_EQ(settings.size(), 1u) << c.what << ": one crypt call for an unknown name";
        EXPECT_EQ(trivexd::HashCostSetting(settings[0]), c.cost) << c.what;
        auth.Login("u0", "spatne", "127.0.0.1", HttpAuth::Clock::now());
        ASSERT_EQ(settings.size(), 2u) << c.what << ": and one for a known one";
        // For a known name the stored hash itself is the setting: crypt takes the method, cost and
        // salt from its beginning.
        EXPECT_EQ(settings[1], c.hashes[0]) << c.what;
    }
}

// Expiry and the login limit are steady-clock arithmetic in 64 bits: after months of uptime they
// behave as on the first day, and a session left from before a long pause has ended.
TEST_F(AuthFixture, SessionsAndLimitsBehaveAlikeAfterMonthsOfUptime) {
    using namespace std::chrono_literals;
    // The durations are in hours, so dividing the count by 24 gives days for the trace.
    for (const auto later : {testutil::kDays60, testutil::kDays400}) {
        SCOPED_TRACE(later.count() / 24);
        HttpAuth auth(users, limits);
        const auto old = auth.Login("adam", "tajne-heslo", "127.0.0.1", t0).cookie;
        const auto t = t0 + later;
        EXPECT_FALSE(auth.Find(old, t)) << "a session from before the pause";
        const auto idle = auth.Login("adam", "tajne-heslo", "127.0.0.1", t).cookie;
        const auto busy = auth.Login("eva", "jine-heslo", "127.0.0.1", t).cookie;
        // Both sessions start at the same moment, but this one is not asked for again, so at 475
        // minutes it has been idle for 466.
        EXPECT_TRUE(auth.Find(idle, t + 9min));
        for (auto at = t + 9min; at < t + 8h; at += 9min)
            ASSERT_TRUE(auth.Find(busy, at));
        EXPECT_FALSE(auth.Find(idle, t + 8h - 5min)) << "idle";
        // The last request was at 477 minutes, only 3 before this one. The idle limit cannot have
        // ended the session, so it is the lifetime of 8 hours.
        EXPECT_FALSE(auth.Find(busy, t + 8h)) << "older than its lifetime";
        for (int i = 0; i < 5; ++i)
            auth.Login("adam", "spatne", "127.0.0.2", t + i * 1s);
        const auto limited = auth.Login("adam", "tajne-heslo", "127.0.0.2", t + 10s);
        EXPECT_EQ(limited.outcome, HttpAuth::LoginResult::Limited);
        EXPECT_LE(limited.retryAfterS, 60);
        // The failures ran from 0 to 4 s after t, so this login comes 61 s after the fifth.
        EXPECT_EQ(auth.Login("adam", "tajne-heslo", "127.0.0.2", t + 65s).outcome, HttpAuth::LoginResult::Ok);
    }
}

} // namespace
