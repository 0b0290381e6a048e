// The publisher and the commands without a broker: what each round sends, and where answers go.
#include "MqttPublisher.h"
#include "MqttCommands.h"
#include "TestClock.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <utility>

using namespace trivexd;
using namespace trivexd::mqtt;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Sent {
    std::string topic, payload;
    bool retain = false;
};

// The client as the publisher sees it: takes every message but those on refused topics.
struct Recorder {
    std::vector<Sent> sent;
    std::set<std::string> refused;

    MqttPublisher::Send Send() {
        return [this](const std::string& topic, const std::string& payload, bool retain) {
            if (refused.count(topic))
                return false;
            sent.push_back({topic, payload, retain});
            return true;
        };
    }
    std::multiset<std::string> Topics() const {
        std::multiset<std::string> out;
        for (const Sent& s : sent)
            out.insert(s.topic);
        return out;
    }
    std::vector<Sent> Take() { return std::exchange(sent, {}); }
};

MqttConfig Config(const std::string& discovery = "") {
    MqttConfig c;
    c.prefix = "trivex";
    c.discoveryPrefix = discovery;
    c.heartbeatS = 60;
    return c;
}

ModuleSnapshot Live(uint32_t inputs) {
    ModuleSnapshot s;
    s.online = true;
    s.lastGoodRead = Clock::time_point{} + 1h;
    s.countersRead = true;
    s.moduleName = "QX-7146C v.1.03";
    s.inputs = inputs;
    s.counters[2] = 42;
    return s;
}

const Clock::time_point t0 = Clock::time_point{} + 2h;

std::multiset<std::string> Module(std::initializer_list<const char*> leaves) {
    std::multiset<std::string> out;
    for (const char* leaf : leaves)
        out.insert(std::string("trivex/m1/") + leaf);
    return out;
}

} // namespace

TEST(MqttPublisher, NewestWinsAndOnlyWhatChangedIsSent) {
    Recorder rec;
    MqttPublisher pub(Config(), "gw", {"m1"}, rec.Send());
    pub.Reconnected();
    for (uint32_t v = 1; v <= 100; ++v)
        pub.Update(0, Live(v));
    pub.Round(t0);
    auto want = Module({"availability", "inputs", "counters", "status", "diagnostics"});
    want.insert("trivex/gateway/availability");
    EXPECT_EQ(rec.Topics(), want);
    for (const Sent& s : rec.Take()) {
        EXPECT_TRUE(s.retain) << s.topic;
        if (s.topic == "trivex/m1/inputs") {
            EXPECT_EQ(json::parse(s.payload)["raw"], 100);
        }
    }

    // What no topic shows (the time of the read) changes nothing at the broker; the last error only
    // the diagnostics, once.
    ModuleSnapshot base = Live(100);
    base.lastGoodRead += 1s;
    pub.Update(0, base);
    pub.Round(t0 + 1s);
    EXPECT_TRUE(rec.sent.empty()) << rec.sent.front().topic;
    base.lastError = 3;
    base.lastErrorText = "bez odpovědi";
    pub.Update(0, base);
    pub.Round(t0 + 1s);
    pub.Round(t0 + 2s);
    EXPECT_EQ(rec.Topics(), Module({"diagnostics"}));
    EXPECT_EQ(json::parse(rec.Take().at(0).payload)["error"], "bez odpovědi");

    // One field changed, one topic sent.
    struct Case {
        const char* leaf;
        std::function<void(ModuleSnapshot&)> change;
    };
    // The counters are sent once per counter cycle (a new countersReadAt), whatever a write
    // changed in between.
    const std::vector<Case> cases = {
        {"inputs", [](ModuleSnapshot& s) { s.inputs ^= 0x80000000u; }},
        {"counters",
         [](ModuleSnapshot& s) {
             ++s.counters[31];
             s.countersReadAt += 1s;
         }},
        {"counters",
         [](ModuleSnapshot& s) {
             s.runMask ^= 4;
             s.countersReadAt += 1s;
         }},
        {"status", [](ModuleSnapshot& s) { s.status ^= 0x20; }},
        {"availability", [](ModuleSnapshot& s) { s.online = false; }},
    };
    for (const Case& c : cases) {
        c.change(base);
        pub.Update(0, base);
        pub.Round(t0 + 3s);
        // Whether the module answers is a diagnostic too.
        if (std::string(c.leaf) == "availability")
            EXPECT_EQ(rec.Topics(), Module({c.leaf, "diagnostics"})) << c.leaf;
        else
            EXPECT_EQ(rec.Topics(), Module({c.leaf})) << c.leaf;
        rec.Take();
    }
}

TEST(MqttPublisher, CountersAtMostOncePerCounterCycle) {
    Recorder rec;
    MqttPublisher pub(Config(), "gw", {"m1"}, rec.Send());
    ModuleSnapshot s = Live(5);
    s.countersReadAt = s.lastGoodRead;
    pub.Update(0, s);
    pub.Round(t0);
    rec.Take();
    // A flood of presets changes the snapshot on every write: nothing until the next cycle.
    for (uint32_t v = 1; v <= 50; ++v) {
        s.counters[3] = v;
        pub.Update(0, s);
        pub.Round(t0 + 1s);
    }
    EXPECT_TRUE(rec.sent.empty()) << rec.sent.size();
    // The cycle reads back what the last write left: that value goes out once.
    s.countersReadAt += 2s;
    pub.Update(0, s);
    pub.Round(t0 + 2s);
    ASSERT_EQ(rec.Topics(), Module({"counters"}));
    EXPECT_EQ(json::parse(rec.Take().front().payload)["counters"][3], 50);
    // A cycle that reads what was sent sends nothing.
    s.countersReadAt += 2s;
    pub.Update(0, s);
    pub.Round(t0 + 3s);
    EXPECT_TRUE(rec.sent.empty());
}

TEST(MqttPublisher, ValuesCarryTheTimeOfTheirReadAndItsAge) {
    Recorder rec;
    MqttPublisher pub(Config(), "gw", {"m1"}, rec.Send());
    ModuleSnapshot s = Live(5);
    s.lastGoodRead = t0 - 1500ms;
    s.readAt = WallClock::time_point{} + std::chrono::milliseconds(1797328800123); // 2026-12-15T10:00:00.123Z
    s.countersReadAt = t0 - 4s;
    s.countersReadAtWall = s.readAt - 2500ms;
    pub.Update(0, s);
    pub.Round(t0);
    std::map<std::string, json> by;
    for (const Sent& m : rec.Take())
        if (m.topic != "trivex/m1/availability" && m.topic != "trivex/m1/diagnostics")
            by[m.topic] = json::parse(m.payload);
    ASSERT_EQ(by.size(), 3u);
    for (const char* leaf : {"inputs", "status"}) {
        EXPECT_EQ(by[std::string("trivex/m1/") + leaf]["read_at"], "2026-12-15T10:00:00.123Z") << leaf;
        EXPECT_EQ(by[std::string("trivex/m1/") + leaf]["age_ms"], 1500) << leaf;
    }
    EXPECT_EQ(by["trivex/m1/counters"]["read_at"], "2026-12-15T09:59:57.623Z");
    EXPECT_EQ(by["trivex/m1/counters"]["age_ms"], 4000);
    // The heartbeat tells how old the unchanged inputs have grown.
    pub.Round(t0 + 60s);
    ASSERT_EQ(rec.Topics(), Module({"inputs", "diagnostics"}));
    for (const Sent& m : rec.Take()) {
        if (m.topic == "trivex/m1/inputs") {
            EXPECT_EQ(json::parse(m.payload)["age_ms"], 61500);
        }
    }
}

TEST(MqttPublisher, AgesOverMonthsAreWholeMilliseconds) {
    using testutil::kDays400;
    using testutil::kDays60;
    for (const std::chrono::hours gone : {kDays60, kDays400}) {
        SCOPED_TRACE(gone.count() / 24);
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(gone).count();
        testutil::TestClock clock;
        Recorder rec;
        MqttPublisher pub(Config(), "gw", {"m1"}, rec.Send());
        // Its last values, read before it went away that long ago.
        ModuleSnapshot s = Live(5);
        s.online = false;
        s.lastGoodRead = clock.Now();
        s.countersReadAt = clock.Now() - 4s;
        clock.Advance(gone);
        pub.Update(0, s);
        pub.Round(clock.Now());
        std::map<std::string, json> by;
        for (const Sent& m : rec.Take())
            if (m.topic != "trivex/m1/availability")
                by[m.topic] = json::parse(m.payload);
        EXPECT_EQ(by["trivex/m1/inputs"]["age_ms"], ms);
        EXPECT_EQ(by["trivex/m1/status"]["age_ms"], ms);
        EXPECT_EQ(by["trivex/m1/counters"]["age_ms"], ms + 4000);
        EXPECT_EQ(by["trivex/m1/diagnostics"]["age_ms"], ms);
        EXPECT_EQ(by["trivex/m1/diagnostics"]["age_s"], double(ms / 1000));
    }
}

// The publisher's own thread while the broker is away for far longer than the heartbeat: it sleeps
// until the connection is back, and no deadline already passed makes it spin.
TEST(MqttPublisherThread, SleepsThroughAnOutageAndWakesForTheReconnect) {
    struct Case {
        const char* name;
        bool manifest; // the link drops within the wait for the previous run's manifest
        bool refused;  // still connected, but the client takes nothing: the heartbeat stays due
    };
    for (const Case& c : {Case{"outage after the heartbeat", false, false},
                          Case{"outage within the manifest's wait", true, false},
                          Case{"connected, nothing taken", false, true}}) {
        SCOPED_TRACE(c.name);
        testutil::TestClock clock;
        std::mutex mutex;
        std::vector<std::string> sent;
        bool takes = true;
        std::atomic<bool> up{true};
        std::atomic<int> wakes{0}; // each turn of the thread asks whether it is connected
        MqttConfig config = Config();
        config.heartbeatS = 1;
        MqttPublisher pub(config, "gw", {"m1"}, [&](const std::string& topic, const std::string&, bool) {
            std::lock_guard lock(mutex);
            if (takes)
                sent.push_back(topic);
            return takes;
        });
        pub.SetClock(clock.Fn());
        if (c.manifest)
            pub.AwaitManifest(1500ms);
        const auto count = [&](const std::string& topic) {
            std::lock_guard lock(mutex);
            return std::count(sent.begin(), sent.end(), topic);
        };
        const auto eventually = [](const std::function<bool()>& what) {
            for (int i = 0; i < 500 && !what(); ++i)
                std::this_thread::sleep_for(10ms);
            return what();
        };
        ModuleSnapshot s = Live(5);
        s.lastGoodRead = clock.Now();
        pub.Update(0, s);
        pub.Reconnected();
        pub.Start([&] {
            ++wakes;
            return up.load();
        });
        if (!c.manifest) {
            ASSERT_TRUE(eventually([&] { return count("trivex/m1/inputs") == 1; }));
        }

        if (c.refused) {
            std::lock_guard lock(mutex);
            takes = false;
        } else {
            up = false;
        }
        clock.Advance(1h);
        pub.Update(0, s); // a poller's snapshot wakes the thread once
        std::this_thread::sleep_for(200ms);
        const int before = wakes;
        std::this_thread::sleep_for(500ms);
        EXPECT_LE(wakes - before, 2) << "turns of the thread in half a second";

        // Back: the reconnect wakes it, and everything goes out again.
        {
            std::lock_guard lock(mutex);
            takes = true;
        }
        up = true;
        const auto online = count("trivex/gateway/availability");
        pub.Reconnected();
        if (c.manifest) {
            clock.Advance(2s); // no previous manifest came within the wait
            pub.Update(0, s);
        }
        EXPECT_TRUE(eventually([&] { return count("trivex/gateway/availability") > online; }));
        EXPECT_TRUE(eventually([&] { return count("trivex/m1/inputs") >= 1; }));
        pub.Stop();
    }
}

TEST(MqttPublisher, AReconnectSendsEverythingAgain) {
    Recorder rec;
    MqttPublisher pub(Config("homeassistant"), "gw", {"m1", "m2"}, rec.Send());
    pub.Reconnected();
    pub.Update(0, Live(5));
    pub.Update(1, ModuleSnapshot{}); // never read
    pub.Round(t0);
    const std::multiset<std::string> first = rec.Topics();
    // 102 discovery documents for m1 (96 values, 6 diagnostics; m2 has not told what it is yet) and
    // the gateway's own, 3 values of m1, the availability and diagnostics of both, and the gateway's
    // availability.
    EXPECT_EQ(first.size(), 102u + 1u + 3u + 2u + 2u + 1u);
    // Zeros never read are no values: m2 is only offline.
    EXPECT_EQ(first.count("trivex/m2/availability"), 1u);
    EXPECT_EQ(first.count("trivex/m2/inputs") + first.count("trivex/m2/counters") +
                  first.count("trivex/m2/status"),
              0u);
    rec.Take();
    pub.Round(t0 + 1s);
    EXPECT_TRUE(rec.sent.empty());

    // The broker may have lost its stored messages: all of them again, with nothing new.
    pub.Reconnected();
    pub.Round(t0 + 2s);
    EXPECT_EQ(rec.Topics(), first);
}

TEST(MqttPublisher, HeartbeatAndRefusedMessagesAreSentLater) {
    Recorder rec;
    MqttPublisher pub(Config(), "gw", {"m1"}, rec.Send());
    rec.refused = {"trivex/m1/status"};
    pub.Update(0, Live(5));
    pub.Round(t0);
    EXPECT_EQ(rec.Topics(), Module({"availability", "inputs", "counters", "diagnostics"}));
    rec.Take();
    // A message the client did not take is sent in the next round, unchanged as it is.
    rec.refused.clear();
    pub.Round(t0 + 1s);
    EXPECT_EQ(rec.Topics(), Module({"status"}));
    rec.Take();
    // The inputs again once the heartbeat is due, with the diagnostics' new age, and nothing else.
    pub.Round(t0 + 59s);
    EXPECT_TRUE(rec.sent.empty());
    pub.Round(t0 + 60s);
    EXPECT_EQ(rec.Topics(), Module({"inputs", "diagnostics"}));
    rec.Take();
    // An offline module's last values are no fresh read: no heartbeat for them, only for its
    // diagnostics, which say how old they are.
    ModuleSnapshot off = Live(5);
    off.online = false;
    pub.Update(0, off);
    pub.Round(t0 + 61s);
    EXPECT_EQ(rec.Topics(), Module({"availability", "diagnostics"}));
    rec.Take();
    for (int k = 2; k <= 5; ++k)
        pub.Round(t0 + k * 60s + 1s);
    EXPECT_EQ(rec.Topics(), Module({"diagnostics", "diagnostics", "diagnostics", "diagnostics"}));
    rec.Take();
    // Back online: the heartbeat resumes.
    pub.Update(0, Live(5));
    pub.Round(t0 + 361s);
    EXPECT_EQ(rec.Topics(), Module({"availability", "inputs", "diagnostics"}));
}

TEST(MqttPublisher, DiscoveryFollowsTheIdentification) {
    Recorder rec;
    MqttPublisher pub(Config("homeassistant"), "gw", {"m1"}, rec.Send());
    // Before the module answered, no documents at all (they would lack model and firmware).
    pub.Reconnected();
    pub.Update(0, ModuleSnapshot{});
    pub.Round(t0);
    for (const Sent& m : rec.Take())
        EXPECT_EQ(m.topic.find("/gw_m1/"), std::string::npos) << m.topic;
    ModuleSnapshot s = Live(5);
    pub.Update(0, s);
    pub.Round(t0);
    pub.Update(0, Live(6));
    pub.Round(t0 + 1s);
    std::size_t sent = 0;
    for (const Sent& m : rec.Take())
        if (m.topic.find("/gw_m1/") != std::string::npos) {
            EXPECT_EQ(json::parse(m.payload)["device"]["model"], "QX-7146C") << m.topic;
            ++sent;
        }
    EXPECT_EQ(sent, 96u + 6u) << "each document once";
    // Another model without counters: the documents again, the counters' removed (empty, retained).
    s.moduleName = "QX-7140C v.1.00";
    s.hasCounters = false;
    pub.Update(0, s);
    pub.Round(t0 + 1s);
    std::size_t removed = 0, documents = 0;
    for (const Sent& m : rec.sent) {
        ASSERT_TRUE(m.retain) << m.topic;
        if (m.topic.find("/sensor/gw_m1/cnt") != std::string::npos) {
            EXPECT_EQ(m.payload, "") << m.topic;
            ++removed;
        } else if (m.topic.rfind("homeassistant/", 0) == 0) {
            EXPECT_EQ(json::parse(m.payload)["device"]["model"], "QX-7140C") << m.topic;
            ++documents;
        }
    }
    EXPECT_EQ(removed, 32u);
    EXPECT_EQ(documents, 64u + 6u);
    // Nor does the value topic of the counters stay retained, with discovery or without.
    const auto countersCleared = [](const std::vector<Sent>& sent) {
        return std::count_if(sent.begin(), sent.end(), [](const Sent& m) {
            return m.topic == "trivex/m1/counters" && m.payload.empty() && m.retain;
        });
    };
    EXPECT_EQ(countersCleared(rec.sent), 1);
    Recorder plain;
    MqttPublisher without(Config(), "gw", {"m1"}, plain.Send());
    without.Update(0, Live(5));
    without.Round(t0);
    without.Update(0, s);
    without.Round(t0 + 1s);
    without.Round(t0 + 2s);
    EXPECT_EQ(countersCleared(plain.sent), 1);
}

// A previous run had the module "old" and m1 with counters; this run has m1 only, now a model without
// counters. What the manifest lists of either is cleared; what it cannot own is left alone.
TEST(MqttPublisher, TheManifestOfAPreviousRunClearsWhatThisRunDoesNotPublish) {
    Recorder rec;
    MqttPublisher pub(Config("homeassistant"), "gw", {"m1"}, rec.Send());
    pub.AwaitManifest(1h);
    pub.Reconnected();
    // The settle time runs on the real clock from Reconnected, so the rounds are timed from it too.
    const Clock::time_point now = Clock::now();
    ModuleSnapshot s = Live(5);
    s.moduleName = "QX-7140C v.1.00";
    s.hasCounters = false;
    pub.Update(0, s);
    pub.Round(now);
    EXPECT_TRUE(rec.sent.empty()) << "published before the previous manifest was in";

    const json previous = {
        {"gateway", "gw"},
        {"modules",
         {{"m1",
           {"trivex/m1/inputs", "trivex/m1/counters", "homeassistant/sensor/gw_m1/cnt0/config",
            "homeassistant/binary_sensor/gw_m1/din0/config"}},
          {"old",
           {"trivex/old/availability", "trivex/old/inputs", "homeassistant/binary_sensor/gw_old/din0/config",
            // Not the old module's to clear: the gateway's shared topic, another gateway's document.
            "trivex/gateway/availability", "homeassistant/binary_sensor/gw2_old/din0/config",
            "trivex/m1/status"}}}}};
    pub.Previous(previous.dump());
    pub.Round(now + 1s);
    std::set<std::string> cleared, published;
    std::optional<json> manifest;
    for (const Sent& m : rec.sent) {
        EXPECT_TRUE(m.retain) << m.topic;
        if (m.topic == "trivex/gateway/gw/manifest")
            manifest = json::parse(m.payload);
        // Not a module's: shared by the gateways of a prefix, or the gateway's own device.
        else if (m.topic != "trivex/gateway/availability" &&
                 m.topic != "homeassistant/binary_sensor/gw/connection/config")
            (m.payload.empty() ? cleared : published).insert(m.topic);
    }
    EXPECT_EQ(cleared,
              (std::set<std::string>{"trivex/old/availability", "trivex/old/inputs",
                                     "homeassistant/binary_sensor/gw_old/din0/config", "trivex/m1/counters",
                                     "homeassistant/sensor/gw_m1/cnt0/config"}));
    EXPECT_TRUE(published.count("homeassistant/binary_sensor/gw_m1/din0/config"));
    EXPECT_TRUE(published.count("trivex/m1/inputs"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["gateway"], "gw");
    ASSERT_EQ((*manifest)["modules"].size(), 1u) << manifest->dump();
    std::set<std::string> listed = (*manifest)["modules"]["m1"];
    EXPECT_EQ(listed, published);

    // Unchanged ownership sends no new manifest.
    rec.Take();
    pub.Update(0, Live(6));
    pub.Round(now + 2s);
    for (const Sent& m : rec.sent) {
        if (m.topic == "trivex/gateway/gw/manifest") {
            EXPECT_TRUE(json::parse(m.payload)["modules"]["m1"].size() > listed.size()) << m.payload;
        }
    }
}

// Two gateways on one broker: module "moved" went from this gateway to gw2. What gw2's manifest lists
// is gw2's now: not cleared, and no longer listed here. The rest of what this gateway left is cleared,
// but only once the other manifests are in, and each module's availability last.
TEST(MqttPublisher, OrphansThatAnotherGatewayListsAreItsNow) {
    Recorder rec;
    MqttPublisher pub(Config("homeassistant"), "gw", {"m1"}, rec.Send());
    pub.AwaitManifest(1h);
    pub.AwaitOthers();
    pub.Reconnected();
    const Clock::time_point now = Clock::now();
    pub.Update(0, Live(5));
    const json previous = {
        {"gateway", "gw"},
        {"modules",
         {{"moved",
           {"trivex/moved/availability", "trivex/moved/inputs", "trivex/moved/counters",
            "homeassistant/binary_sensor/gw_moved/din0/config"}},
          {"gone", {"trivex/gone/availability", "trivex/gone/inputs", "trivex/gone/status"}}}}};
    pub.Previous(previous.dump());
    pub.OtherManifest("gw2", json{{"gateway", "gw2"},
                                  {"modules",
                                   {{"moved",
                                     {"trivex/moved/availability", "trivex/moved/inputs",
                                      "homeassistant/binary_sensor/gw2_moved/din0/config"}}}}}
                                 .dump());
    // A gateway that has no manifest any more lists nothing.
    pub.OtherManifest("gw3", json{{"modules", {{"gone", {"trivex/gone/inputs"}}}}}.dump());
    pub.OtherManifest("gw3", "");
    const auto cleared = [&] {
        std::vector<std::string> out;
        for (const Sent& m : rec.sent)
            if (m.payload.empty())
                out.push_back(m.topic);
        return out;
    };
    const auto lastManifest = [&] {
        std::optional<json> manifest;
        for (const Sent& m : rec.sent)
            if (m.topic == "trivex/gateway/gw/manifest")
                manifest = json::parse(m.payload);
        return manifest;
    };
    pub.Round(now + 1s);
    EXPECT_TRUE(cleared().empty()) << "before the other gateways' manifests are in";
    ASSERT_TRUE(lastManifest());
    EXPECT_TRUE((*lastManifest())["modules"].contains("moved")) << "still listed, to clear later";

    pub.OthersIn();
    pub.Round(now + 2s);
    const std::vector<std::string> order = cleared();
    EXPECT_EQ(
        std::set<std::string>(order.begin(), order.end()),
        (std::set<std::string>{"trivex/moved/counters", "homeassistant/binary_sensor/gw_moved/din0/config",
                               "trivex/gone/availability", "trivex/gone/inputs", "trivex/gone/status"}));
    ASSERT_EQ(order.size(), 5u);
    const auto at = [&](const char* topic) {
        return std::find(order.begin(), order.end(), topic) - order.begin();
    };
    EXPECT_GT(at("trivex/gone/availability"), at("trivex/gone/inputs"))
        << "a module's availability goes last";
    EXPECT_GT(at("trivex/gone/availability"), at("trivex/gone/status"));
    const std::optional<json> manifest = lastManifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["modules"].size(), 1u) << manifest->dump();
    EXPECT_TRUE((*manifest)["modules"].contains("m1"));
}

// Someone else emptied a module's availability (a gateway that listed the module once cleared what
// it left): the module is sent whole again, not only on its next change.
TEST(MqttPublisher, AModuleWhoseAvailabilityWasClearedIsSentWholeAgain) {
    Recorder rec;
    MqttPublisher pub(Config(), "gw", {"m1", "m2"}, rec.Send());
    pub.Reconnected();
    pub.Update(0, Live(5));
    pub.Update(1, Live(6));
    pub.Round(t0);
    rec.Take();
    pub.Round(t0 + 1s);
    EXPECT_TRUE(rec.sent.empty()) << "nothing changed";
    pub.Cleared("m1");
    pub.Cleared("not-ours");
    pub.Round(t0 + 2s);
    EXPECT_EQ(rec.Topics(), Module({"availability", "inputs", "counters", "status", "diagnostics"}));
}

TEST(MqttPublisher, WithoutAManifestTheRoundsWaitOnlyTheSettleTime) {
    Recorder rec;
    MqttPublisher pub(Config(), "gw", {"m1"}, rec.Send());
    pub.AwaitManifest(1s);
    pub.Update(0, Live(5));
    pub.Round(t0);
    EXPECT_TRUE(rec.sent.empty()) << "not connected yet";
    pub.Reconnected();
    pub.Round(Clock::now());
    EXPECT_TRUE(rec.sent.empty());
    pub.Round(Clock::now() + 2s);
    EXPECT_EQ(rec.Topics().count("trivex/m1/inputs"), 1u);
    EXPECT_EQ(rec.Topics().count("trivex/gateway/gw/manifest"), 1u);
    // A manifest arriving later is the gateway's own, not a previous run's.
    pub.Previous(R"({"modules":{"m1":["trivex/m1/inputs"]}})");
    rec.Take();
    pub.Round(Clock::now() + 3s);
    for (const Sent& m : rec.sent)
        EXPECT_FALSE(m.payload.empty()) << m.topic;
}

TEST(MqttCommands, AnswersGoToTheirTopicUntilClosed) {
    std::vector<WriteRequest> requests;
    auto commands = std::make_unique<MqttCommands>("trivex", std::vector<ModuleInfo>{{"rw", true}},
                                                   [&](WriteRequest r) { requests.push_back(std::move(r)); });
    std::vector<Sent> answers;
    commands->Open([&](const std::string& topic, const std::string& payload, const std::string& correlation) {
        answers.push_back({topic, payload + "|" + correlation});
    });
    commands->Handle({"trivex/rw/set/status/clear", "", false, "c-1", ""});
    commands->Handle({"trivex/rw/set/negation", "5", false, "c-2", "trivex/rw/result/here", true});
    commands->Handle({"trivex/rw/set/negation", "6", false, "c-3", ""});
    commands->Handle({"trivex/rw/set/negation", "7", false, "c-4", ""});
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].ops, (std::vector<WriteOp>{{WriteKind::Negation, 0, 5, 0}}));
    requests[1].done({WriteOutcome::Done, 0, ""});
    requests[0].done({WriteOutcome::DriverError, 4, "bez odpovědi"});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].topic, "trivex/rw/result/here");
    EXPECT_EQ(answers[0].payload.substr(answers[0].payload.rfind('|')), "|c-2");
    EXPECT_EQ(answers[1].topic, "trivex/rw/result");
    EXPECT_EQ(json::parse(answers[1].payload.substr(0, answers[1].payload.rfind('|')))["result"], "error");
    // A line may answer after the bridge stopped, or after it is gone.
    commands->Close();
    requests[2].done({WriteOutcome::Done, 0, ""});
    commands.reset();
    requests[3].done({WriteOutcome::Done, 0, ""});
    EXPECT_EQ(answers.size(), 2u);
}

TEST(MqttCommands, ResponseTopicsOutsideTheResultSubtreeAreNotUsed) {
    struct Case {
        std::string topic;
        bool present;
        bool used;
    };
    const std::vector<Case> cases = {
        {"", false, true}, // none asked for: the result topic, and nothing to say
        {"trivex/rw/result", true, true},
        {"trivex/rw/result/client-7", true, true},
        {"", true, false},
        {"elsewhere/reply", true, false},
        {"trivexx/rw/result", true, false},
        {"trivex/rw/result/+", true, false},
        {"trivex/rw/result/#", true, false},
        {"trivex/gateway/availability", true, false},
        {"trivex/rw/availability", true, false},
        {"trivex/rw/inputs", true, false},
        {"trivex/rw/resultat", true, false},
        {"trivex/other/result", true, false},
        {"homeassistant/sensor/gw_rw/cnt0/config", true, false},
    };
    for (const Case& c : cases) {
        std::vector<WriteRequest> requests;
        MqttCommands commands("trivex", {{"rw", true}},
                              [&](WriteRequest r) { requests.push_back(std::move(r)); });
        std::vector<Sent> answers;
        commands.Open([&](const std::string& topic, const std::string& payload, const std::string&) {
            answers.push_back({topic, payload});
        });
        // Refused before the line, and answered by the line: both follow the rule.
        commands.Handle({"trivex/rw/set/negation", "\"x\"", false, "", c.topic, c.present});
        commands.Handle({"trivex/rw/set/negation", "1", false, "", c.topic, c.present});
        ASSERT_EQ(requests.size(), 1u) << c.topic;
        requests[0].done({WriteOutcome::Done, 0, ""});
        ASSERT_EQ(answers.size(), 2u) << c.topic;
        for (const Sent& a : answers) {
            const json r = json::parse(a.payload);
            if (c.used && c.present) {
                EXPECT_EQ(a.topic, c.topic);
            } else {
                EXPECT_EQ(a.topic, "trivex/rw/result") << c.topic;
            }
            EXPECT_EQ(r.contains("response_topic_ignored"), !c.used) << c.topic << " " << a.payload;
        }
    }
}
