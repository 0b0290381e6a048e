// The bridge against a real broker, with a stand-in for the gateway's snapshots and write queue.
#include "MqttBridge.h"
#include "MqttTestSupport.h"

#include "TempDir.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace trivexd;
using namespace trivexd::mqtt;
using namespace mqtttest;
using nlohmann::json;

namespace {

// The gateway's write queue as the bridge sees it: records each command and answers it as told.
struct FakeLines {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::vector<WriteOp>>> received;
    WriteOutcome outcome = WriteOutcome::Done;
    std::string text;

    MqttCommands::Submit Submit() {
        return [this](WriteRequest request) {
            WriteResult r;
            {
                std::lock_guard lock(mutex);
                received.emplace_back(request.module, request.ops);
                r = {outcome, uint8_t(outcome == WriteOutcome::Done ? 0 : 3), text};
            }
            // Answered from another thread, as a poller would.
            std::thread([done = std::move(request.done), r] { done(r); }).detach();
        };
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

MqttConfig Config(int port) {
    MqttConfig c;
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = port;
    c.clientId = "gw-test";
    c.gatewayId = "gw-test";
    c.keepAliveS = 5;
    c.reconnectMaxS = 1;
    return c;
}

ModuleSnapshot Live(uint32_t inputs) {
    ModuleSnapshot s;
    s.online = true;
    s.lastGoodRead = Clock::now();
    s.countersRead = true;
    s.moduleName = "QX-7146C v.1.03";
    s.inputs = inputs;
    s.counters[2] = 42;
    s.status = 0x20;
    return s;
}

bool RawIs(const std::string& payload, uint32_t raw) {
    const json d = json::parse(payload, nullptr, false);
    return d.is_object() && d.value("raw", uint64_t(~0ull)) == raw;
}

class MqttBridgeTest : public ::testing::Test {
  protected:
    testutil::TempDir dir;
    int port = FreePort();
    std::vector<std::string> log;
    std::mutex logMutex;
    MqttBridge::Log Logger() {
        return [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            log.push_back(line);
        };
    }
};

} // namespace

TEST_F(MqttBridgeTest, ASubscriberThatNeverGetsReadyThrowsInsteadOfEndingTheSuite) {
    // Nothing listens on the port: the subscriber never gets ready, and says so as an exception
    // rather than ending the whole suite.
    EXPECT_THROW(Subscriber{port}, std::runtime_error);
}

TEST_F(MqttBridgeTest, ValuesFollowTheSnapshotAndStayRetainedForALateSubscriber) {
    Broker broker(dir.Path(), port);
    broker.Start();
    Subscriber sub(port);
    FakeLines lines;
    MqttBridge bridge(Config(port), {{"m1", false}, {"m2", false}}, lines.Submit(), Logger());
    std::string error;
    ASSERT_TRUE(bridge.Start(error)) << error;

    bridge.Update(0, Live(0x5));
    EXPECT_TRUE(sub.WaitForTopic("trivex/gateway/availability", [](auto& p) { return p == "online"; }));
    EXPECT_TRUE(sub.WaitForTopic("trivex/m1/inputs", [](auto& p) { return RawIs(p, 5); }));
    EXPECT_TRUE(sub.WaitForTopic("trivex/m1/availability", [](auto& p) { return p == "online"; }));
    // Inputs walk: every value in turn.
    for (uint32_t v : {0x6u, 0x7u, 0x80000000u}) {
        bridge.Update(0, Live(v));
        EXPECT_TRUE(sub.WaitForTopic("trivex/m1/inputs", [v](auto& p) { return RawIs(p, v); })) << v;
    }
    // Only what changed is sent again: a counter cycle that read a new value brings counters, not
    // inputs or status.
    ModuleSnapshot s = Live(0x80000000u);
    s.counters[2] = 43;
    s.countersReadAt = Clock::now();
    sub.Clear();
    bridge.Update(0, s);
    const auto counters =
        sub.WaitForTopic("trivex/m1/counters", [](auto& p) { return json::parse(p)["counters"][2] == 43; });
    ASSERT_TRUE(counters);
    EXPECT_EQ((*counters)["retain"], 0); // a live message, not the broker's stored copy
    // A module never read yet is reported offline, and its start values (zeros) are not published.
    bridge.Update(1, ModuleSnapshot{});
    ASSERT_TRUE(sub.WaitForTopic("trivex/m2/availability", [](auto& p) { return p == "offline"; }));
    // Inputs come before the first whole counter cycle: the counters wait for it.
    ModuleSnapshot early = Live(0x1);
    early.countersRead = false;
    bridge.Update(1, early);
    ASSERT_TRUE(sub.WaitForTopic("trivex/m2/inputs"));
    EXPECT_TRUE(RawIs((*sub.WaitForTopic("trivex/m2/inputs"))["payload"], 1));
    for (const json& m : sub.Messages())
        EXPECT_NE(m["topic"], "trivex/m2/counters") << m.dump();
    bridge.Update(1, Live(0x1));
    EXPECT_TRUE(
        sub.WaitForTopic("trivex/m2/counters", [](auto& p) { return json::parse(p)["counters"][2] == 42; }));
    for (const json& m : sub.Messages()) {
        EXPECT_TRUE(m["topic"] != "trivex/m1/inputs" && m["topic"] != "trivex/m1/status") << m.dump();
    }

    // A late subscriber finds the state retained, and the discovery documents with it.
    Subscriber late(port);
    const auto inputs = late.WaitForTopic("trivex/m1/inputs", [](auto& p) { return RawIs(p, 0x80000000u); });
    ASSERT_TRUE(inputs);
    EXPECT_EQ((*inputs)["retain"], 1);
    EXPECT_TRUE(late.WaitForTopic("trivex/m1/status", [](auto& p) { return RawIs(p, 0x20); }));
    EXPECT_TRUE(
        late.WaitForTopic("trivex/m1/counters", [](auto& p) { return json::parse(p)["counters"][2] == 43; }));
    const auto doc = late.WaitForTopic("homeassistant/binary_sensor/gw-test_m1/din0/config");
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::parse((*doc)["payload"].get<std::string>())["device"]["model"], "QX-7146C");

    // A module that stops answering is offline; back again, online.
    s.online = false;
    bridge.Update(0, s);
    EXPECT_TRUE(sub.WaitForTopic("trivex/m1/availability", [](auto& p) { return p == "offline"; }));
    s.online = true;
    sub.Clear();
    bridge.Update(0, s);
    EXPECT_TRUE(sub.WaitForTopic("trivex/m1/availability", [](auto& p) { return p == "online"; }));

    // A clean stop says offline itself; no will is sent for it.
    bridge.Stop();
    EXPECT_TRUE(sub.WaitForTopic("trivex/gateway/availability", [](auto& p) { return p == "offline"; }));
}

TEST_F(MqttBridgeTest, CommandsAreCarriedOutOrRefusedWithAResult) {
    Broker broker(dir.Path(), port);
    broker.Start();
    Subscriber sub(port);
    FakeLines lines;
    // A retained command found at the broker would run again on every reconnect: it is ignored.
    ASSERT_TRUE(Publish(port, "trivex/rw/set/status/clear", R"({"id":"stale"})", "", {"-r"}));
    MqttBridge bridge(Config(port), {{"rw", true}, {"ro", false}}, lines.Submit(), Logger());
    std::string error;
    ASSERT_TRUE(bridge.Start(error)) << error;
    bridge.Update(0, Live(0));
    bridge.Update(1, Live(0));
    ASSERT_TRUE(sub.WaitForTopic("trivex/gateway/availability", [](auto& p) { return p == "online"; }));
    ASSERT_TRUE(Eventually([&] { return bridge.Connected(); }));

    // MQTT 5 correlation data comes back on the result.
    ASSERT_TRUE(Publish(port, "trivex/rw/set/counter/3/preset", "1234", "req-1"));
    auto result = sub.WaitFor([](const json& m) {
        return m["topic"] == "trivex/rw/result" && m.contains("properties") &&
               m["properties"].value("correlation-data", "") == "req-1";
    });
    ASSERT_TRUE(result);
    json r = json::parse((*result)["payload"].get<std::string>());
    EXPECT_EQ(r["result"], "done");
    EXPECT_EQ(r["command"], "counter/3/preset");
    ASSERT_EQ(lines.Count(), 1u);
    EXPECT_EQ(lines.received[0].first, 0u);
    EXPECT_EQ(lines.received[0].second, (std::vector<WriteOp>{{WriteKind::Preset, 0, 1234, 3}}));

    // The line's verdict is passed on, with the payload's id.
    {
        std::lock_guard lock(lines.mutex);
        lines.outcome = WriteOutcome::ReadBackMismatch;
        lines.text = "zpětně přečteno 0";
    }
    ASSERT_TRUE(Publish(port, "trivex/rw/set/negation", R"({"value":5,"id":"n-1"})"));
    result =
        sub.WaitForTopic("trivex/rw/result", [](auto& p) { return json::parse(p).value("id", "") == "n-1"; });
    ASSERT_TRUE(result);
    r = json::parse((*result)["payload"].get<std::string>());
    EXPECT_EQ(r["result"], "mismatch");
    EXPECT_EQ(r["message"], "zpětně přečteno 0");
    ASSERT_EQ(lines.Count(), 2u);

    // Refused before they reach a line: writes disabled, malformed payload, unknown command.
    struct Case {
        std::string topic, payload, id, result;
    };
    const std::vector<Case> refused = {
        {"trivex/ro/set/counter/3/preset", R"({"value":1,"id":"r-1"})", "r-1", "refused"},
        {"trivex/rw/set/counter/3/preset", R"({"value":-1,"id":"r-2"})", "r-2", "invalid"},
        {"trivex/rw/set/counter/3/preset", R"({"valeu":1,"id":"r-3"})", "r-3", "invalid"},
        {"trivex/rw/set/counter/40/clear", R"({"id":"r-4"})", "r-4", "invalid"},
        {"trivex/rw/set/restart", R"({"id":"r-5"})", "r-5", "invalid"},
    };
    for (const Case& c : refused) {
        ASSERT_TRUE(Publish(port, c.topic, c.payload));
        const std::string module = c.topic.substr(7, 2);
        result = sub.WaitForTopic("trivex/" + module + "/result",
                                  [&](auto& p) { return json::parse(p).value("id", "") == c.id; });
        ASSERT_TRUE(result) << c.topic;
        r = json::parse((*result)["payload"].get<std::string>());
        EXPECT_EQ(r["result"], c.result) << c.topic;
        EXPECT_FALSE(r.value("message", "").empty()) << c.topic;
    }
    // A command for a module this gateway does not have is someone else's: no answer.
    ASSERT_TRUE(Publish(port, "trivex/other/set/status/clear", R"({"id":"x-1"})"));
    ASSERT_TRUE(Publish(port, "trivex/rw/set/status/clear", R"({"id":"last"})"));
    ASSERT_TRUE(sub.WaitForTopic("trivex/rw/result",
                                 [](auto& p) { return json::parse(p).value("id", "") == "last"; }));
    EXPECT_EQ(lines.Count(), 3u); // the preset, the negation and the last clear; nothing refused got through
    for (const json& m : sub.Messages()) {
        EXPECT_NE(m["topic"], "trivex/other/result");
        if (m["topic"] == "trivex/rw/result") {
            EXPECT_NE(json::parse(m["payload"].get<std::string>()).value("id", ""), "stale");
        }
    }
}

TEST_F(MqttBridgeTest, BrokerAwayAtStartAndRestartedGetsEverythingRepublished) {
    Broker broker(dir.Path(), port);
    FakeLines lines;
    MqttBridge bridge(Config(port), {{"m1", false}}, lines.Submit(), Logger());
    std::string error;
    ASSERT_TRUE(bridge.Start(error)) << error;
    // Pollers keep handing over states while nobody listens; only the newest is kept.
    for (uint32_t v = 1; v <= 1000; ++v)
        bridge.Update(0, Live(v));
    broker.Start();
    {
        Subscriber sub(port);
        EXPECT_TRUE(sub.WaitForTopic("trivex/m1/inputs", [](auto& p) { return RawIs(p, 1000); }));
        EXPECT_TRUE(sub.WaitForTopic("trivex/gateway/availability", [](auto& p) { return p == "online"; }));
        for (const json& m : sub.Messages()) {
            if (m["topic"] == "trivex/m1/inputs") {
                EXPECT_TRUE(RawIs(m["payload"], 1000)) << m.dump();
            }
        }
    }
    // The broker restarts without its stored messages; the bridge sends them all again.
    broker.Stop();
    ASSERT_TRUE(Eventually([&] { return !bridge.Connected(); }));
    bridge.Update(0, Live(2000));
    broker.Start();
    Subscriber sub(port);
    EXPECT_TRUE(sub.WaitForTopic(
        "trivex/m1/inputs", [](auto& p) { return RawIs(p, 2000); }, 15s));
    EXPECT_TRUE(sub.WaitForTopic("trivex/m1/status"));
    EXPECT_TRUE(sub.WaitForTopic("trivex/m1/availability", [](auto& p) { return p == "online"; }));
    EXPECT_TRUE(sub.WaitForTopic("trivex/gateway/availability", [](auto& p) { return p == "online"; }));
    EXPECT_TRUE(sub.WaitForTopic("homeassistant/sensor/gw-test_m1/cnt31/config"));
    std::lock_guard lock(logMutex);
    EXPECT_FALSE(log.empty());
}

// Two gateways with one gateway id would clear each other's topics at every start: the one that
// sees the other's manifest arrive says so.
TEST_F(MqttBridgeTest, ASecondGatewayWithTheSameIdIsLogged) {
    Broker broker(dir.Path(), port);
    broker.Start();
    Subscriber sub(port);
    FakeLines lines;
    MqttBridge first(Config(port), {{"m1", false}}, lines.Submit(), Logger());
    std::string error;
    ASSERT_TRUE(first.Start(error)) << error;
    first.Update(0, Live(1));
    ASSERT_TRUE(sub.WaitForTopic("trivex/gateway/gw-test/manifest"));
    auto warned = [&] {
        std::lock_guard lock(logMutex);
        return std::any_of(log.begin(), log.end(), [](const std::string& l) {
            return l.find("stejný gateway-id") != std::string::npos;
        });
    };
    EXPECT_FALSE(warned()) << "its own manifest is not another's";
    MqttConfig same = Config(port);
    same.clientId = "gw-clone";
    MqttBridge second(same, {{"m2", false}}, lines.Submit(), {});
    ASSERT_TRUE(second.Start(error)) << error;
    second.Update(0, Live(2));
    EXPECT_TRUE(Eventually(warned));
}

TEST_F(MqttBridgeTest, TheBrokerReportsAKilledGatewayOffline) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow threads started in a child forked from a threaded process; the
    // daemon's end-to-end run kills a real trivexd instead.
    GTEST_SKIP() << "fork under ThreadSanitizer";
#endif
    Broker broker(dir.Path(), port);
    broker.Start();
    Subscriber sub(port);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MqttBridge bridge(Config(port), {{"m1", false}}, {}, {});
        std::string error;
        if (!bridge.Start(error))
            ::_exit(3);
        bridge.Update(0, Live(1));
        for (;;)
            ::pause();
    }
    const bool online =
        sub.WaitForTopic("trivex/gateway/availability", [](auto& p) { return p == "online"; }).has_value();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(online);
    EXPECT_TRUE(sub.WaitForTopic("trivex/gateway/availability", [](auto& p) { return p == "offline"; }));
}

namespace {

// A test CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl.
bool MakeCertificates(const std::filesystem::path& d, const std::string& ca) {
    auto p = [&](const std::string& name) { return (d / name).string(); };
    std::ofstream(p("san.ext")) << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + ca,
         "-keyout", p(ca + ".key"), "-out", p(ca + ".crt")},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
         p("server.key"), "-out", p("server.csr")},
        {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p(ca + ".crt"), "-CAkey", p(ca + ".key"),
         "-CAcreateserial", "-days", "1", "-extfile", p("san.ext"), "-out", p("server.crt")},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=gateway", "-keyout",
         p("client.key"), "-out", p("client.csr")},
        {"openssl", "x509", "-req", "-in", p("client.csr"), "-CA", p(ca + ".crt"), "-CAkey", p(ca + ".key"),
         "-CAcreateserial", "-days", "1", "-out", p("client.crt")},
    };
    for (const auto& step : steps) {
        std::string out;
        if (mqtttest::Run(step, 60s, &out) != 0) {
            ADD_FAILURE() << step[1] << ": " << out;
            return false;
        }
    }
    return true;
}

} // namespace

TEST_F(MqttBridgeTest, TlsWithAClientCertificateAndAPasswordFromItsFile) {
    ASSERT_TRUE(MakeCertificates(dir.Path(), "ca"));
    testutil::TempDir other;
    ASSERT_TRUE(MakeCertificates(other.Path(), "ca"));
    auto p = [&](const std::string& name) { return (dir.Path() / name).string(); };
    std::ofstream(p("users"));
    ASSERT_EQ(mqtttest::Run({"mosquitto_passwd", "-b", p("users"), "gw", "tajné heslo"}), 0);
    ::chmod(p("users").c_str(), 0600);
    Broker broker(dir.Path(), port,
                  "cafile " + p("ca.crt") + "\ncertfile " + p("server.crt") + "\nkeyfile " + p("server.key") +
                      "\nrequire_certificate true\nallow_anonymous false\npassword_file " + p("users"));
    broker.Start();
    const std::vector<std::string> tls = {"--cafile", p("ca.crt"),     "--cert", p("client.crt"),
                                          "--key",    p("client.key"), "-u",     "gw",
                                          "-P",       "tajné heslo"};
    Subscriber sub(port, tls);

    std::ofstream(p("pass")) << "tajné heslo\n";
    ::chmod(p("pass").c_str(), 0600);
    MqttConfig good;
    ASSERT_TRUE(ParseMqttSection({{"host", "127.0.0.1", 2},
                                  {"port", std::to_string(port), 3},
                                  {"client-id", "gw-tls", 4},
                                  {"username", "gw", 5},
                                  {"password-file", p("pass"), 6},
                                  {"ca-file", p("ca.crt"), 7},
                                  {"cert-file", p("client.crt"), 8},
                                  {"key-file", p("client.key"), 9},
                                  {"reconnect-max", "1", 10}},
                                 1, good)
                    .empty());
    // Trusting another CA, or with the wrong password, the bridge never gets in.
    MqttConfig wrongCa = good;
    wrongCa.clientId = "gw-wrong-ca";
    wrongCa.prefix = "wrongca";
    wrongCa.caFile = (other / "ca.crt").string();
    MqttConfig wrongPass = good;
    wrongPass.clientId = "gw-wrong-pass";
    wrongPass.prefix = "wrongpass";
    wrongPass.password = "jiné";

    MqttBridge bridge(good, {{"m1", false}}, {}, Logger());
    std::mutex badCaMutex;
    std::vector<std::string> badCaLog;
    MqttBridge badCa(wrongCa, {{"m1", false}}, {}, [&](const std::string& line) {
        std::lock_guard lock(badCaMutex);
        badCaLog.push_back(line);
    });
    MqttBridge badPass(wrongPass, {{"m1", false}}, {}, {});
    std::string error;
    ASSERT_TRUE(bridge.Start(error)) << error;
    ASSERT_TRUE(badCa.Start(error)) << error;
    ASSERT_TRUE(badPass.Start(error)) << error;
    bridge.Update(0, Live(9));
    badCa.Update(0, Live(9));
    badPass.Update(0, Live(9));
    EXPECT_TRUE(sub.WaitForTopic("trivex/m1/inputs", [](auto& p) { return RawIs(p, 9); }));
    EXPECT_TRUE(sub.WaitForTopic("trivex/gateway/availability", [](auto& p) { return p == "online"; }));
    // By now the others have had several tries.
    EXPECT_TRUE(Eventually([&] {
        const std::string log = broker.Log();
        return log.find("not authorised") != std::string::npos && log.find("unknown ca") != std::string::npos;
    })) << broker.Log();
    EXPECT_FALSE(badCa.Connected());
    EXPECT_FALSE(badPass.Connected());
    {
        // The TLS library's reason, not only libmosquitto's "A TLS error occurred".
        std::lock_guard lock(badCaMutex);
        ASSERT_FALSE(badCaLog.empty());
        EXPECT_NE(badCaLog.front().find("certificate verify failed"), std::string::npos) << badCaLog.front();
    }
    for (const json& m : sub.Messages())
        EXPECT_EQ(m["topic"].get<std::string>().rfind("wrong", 0), std::string::npos) << m.dump();
    // The password is in no log line.
    std::lock_guard lock(logMutex);
    for (const std::string& line : log)
        EXPECT_EQ(line.find("tajné"), std::string::npos) << line;
}
