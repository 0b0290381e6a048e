#include "MqttPayload.h"
#include "MqttConfig.h"

#include "TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using namespace trivexd;
using namespace trivexd::mqtt;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(MqttTopics, NamesAndLevels) {
    EXPECT_EQ(ModuleTopic("trivex", "kotelna", "inputs"), "trivex/kotelna/inputs");
    EXPECT_EQ(ModuleTopic("site/a", "m1", "set/counter/3/preset"), "site/a/m1/set/counter/3/preset");
    EXPECT_EQ(GatewayAvailabilityTopic("trivex"), "trivex/gateway/availability");
    EXPECT_EQ(CommandFilter("site/a"), "site/a/+/set/#");
    struct Case {
        std::string name;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{"kotelna", true},
                                           {"čerpadla 2", true},
                                           {"gateways", true},
                                           {"", false},
                                           {"a/b", false},
                                           {"a+", false},
                                           {"#", false},
                                           {std::string("a\0b", 3), false},
                                           {"kot\telna", false},
                                           {"kot\nelna", false},
                                           {"kot\x7f"
                                            "elna",
                                            false},
                                           {"gateway", false}})
        EXPECT_EQ(UsableModuleName(c.name), c.ok) << c.name;
}

namespace {

// 2026-12-15T10:00:00.123Z
const WallClock::time_point kReadAt = WallClock::time_point{} + std::chrono::milliseconds(1797328800123);

} // namespace

TEST(MqttPayloads, InputsCarryEveryBitAndTheRawWord) {
    const json doc = json::parse(InputsPayload(0x80000005u, {kReadAt, 250}));
    EXPECT_EQ(doc["read_at"], "2026-12-15T10:00:00.123Z");
    EXPECT_EQ(doc["age_ms"], 250);
    EXPECT_EQ(doc["raw"], 0x80000005u);
    ASSERT_EQ(doc["bits"].size(), 32u);
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(doc["bits"]["din" + std::to_string(k)], k == 0 || k == 2 || k == 31) << k;
}

TEST(MqttPayloads, CountersStatusAndAvailability) {
    ModuleSnapshot s;
    s.counters[0] = 7;
    s.counters[31] = 0xFFFFFFFFu;
    s.runMask = 0x3;
    const json c = json::parse(CountersPayload(s, {kReadAt + std::chrono::milliseconds(877), 0}));
    EXPECT_EQ(c["read_at"], "2026-12-15T10:00:01.000Z");
    EXPECT_EQ(c["age_ms"], 0);
    ASSERT_EQ(c["counters"].size(), 32u);
    EXPECT_EQ(c["counters"][0], 7);
    EXPECT_EQ(c["counters"][31], 0xFFFFFFFFu);
    EXPECT_EQ(c["run_raw"], 3);
    EXPECT_EQ(c["running"]["cnt1"], true);
    EXPECT_EQ(c["running"]["cnt2"], false);

    const json st = json::parse(StatusPayload(0x20, {kReadAt, 4294967295u}));
    EXPECT_EQ(st["read_at"], "2026-12-15T10:00:00.123Z");
    EXPECT_EQ(st["age_ms"], 4294967295u);
    EXPECT_EQ(st["raw"], 0x20);
    EXPECT_EQ(st["bits"]["bit5"], true);
    EXPECT_EQ(st["bits"]["bit4"], false);
    EXPECT_STREQ(AvailabilityPayload(true), "online");
    EXPECT_STREQ(AvailabilityPayload(false), "offline");
}

TEST(MqttPayloads, IdentificationSplitsIntoModelAndFirmware) {
    struct Case {
        std::string text, model, firmware;
    };
    for (const Case& c : std::vector<Case>{{"QX-7146C v.1.03", "QX-7146C", "1.03"},
                                           {"QX-7146C", "QX-7146C", ""},
                                           {"", "", ""},
                                           {" QX-1 v. 2.10 ", "QX-1", "2.10"}}) {
        const Identification id = SplitIdentification(c.text);
        EXPECT_EQ(id.model, c.model) << c.text;
        EXPECT_EQ(id.firmware, c.firmware) << c.text;
    }
}

TEST(MqttDiscovery, OneDocumentPerEntityWithDeviceAndAvailability) {
    DiscoveryContext c{"homeassistant", "trivex", "gw.1", "kotelna", {}};
    c.state.moduleName = "QX-7146C v.1.03";
    const auto docs = DiscoveryDocuments(c);
    // 32 inputs, 32 counters, 32 status bits, 6 diagnostics.
    ASSERT_EQ(docs.size(), 102u);
    std::set<std::string> topics, ids;
    for (const Message& m : docs) {
        topics.insert(m.topic);
        const json d = json::parse(m.payload);
        ids.insert(d["unique_id"]);
        EXPECT_EQ(d["device"]["model"], "QX-7146C");
        EXPECT_EQ(d["device"]["sw_version"], "1.03");
        EXPECT_EQ(d["device"]["identifiers"][0], "trivex_gw_1_kotelna");
        // Diagnostics say why a module is offline, so they are there while the gateway is.
        if (d.value("entity_category", "") == "diagnostic" &&
            m.topic.find("status_bit") == std::string::npos) {
            EXPECT_EQ(d["availability_topic"], "trivex/gateway/availability") << m.topic;
            EXPECT_EQ(d["state_topic"], "trivex/kotelna/diagnostics") << m.topic;
            continue;
        }
        ASSERT_EQ(d["availability"].size(), 2u);
        EXPECT_EQ(d["availability"][0]["topic"], "trivex/kotelna/availability");
        EXPECT_EQ(d["availability"][1]["topic"], "trivex/gateway/availability");
        EXPECT_EQ(d["availability_mode"], "all");
    }
    EXPECT_EQ(topics.size(), docs.size());
    EXPECT_EQ(ids.size(), docs.size());

    const json din3 = json::parse(docs[3].payload);
    EXPECT_EQ(docs[3].topic, "homeassistant/binary_sensor/gw_1_kotelna/din3/config");
    EXPECT_EQ(din3["state_topic"], "trivex/kotelna/inputs");
    EXPECT_EQ(din3["value_template"], "{{ 'ON' if value_json.bits.din3 else 'OFF' }}");
    const json cnt4 = json::parse(docs[32 + 4].payload);
    EXPECT_EQ(docs[36].topic, "homeassistant/sensor/gw_1_kotelna/cnt4/config");
    EXPECT_EQ(cnt4["state_topic"], "trivex/kotelna/counters");
    EXPECT_EQ(cnt4["value_template"], "{{ value_json.counters[4] }}");
    const json bit5 = json::parse(docs[64 + 5].payload);
    EXPECT_EQ(bit5["state_topic"], "trivex/kotelna/status");
    EXPECT_EQ(bit5["value_template"], "{{ 'ON' if value_json.bits.bit5 else 'OFF' }}");

    // A module without counters gets no counter sensors; an unidentified one no model.
    c.state.hasCounters = false;
    c.state.moduleName.clear();
    const auto plain = DiscoveryDocuments(c);
    EXPECT_EQ(plain.size(), 64u + 6u);
    EXPECT_FALSE(json::parse(plain[0].payload)["device"].contains("model"));
}

// Named inputs and counters in m³, controls for a module that takes writes, the status bits
// hidden until enabled, and every device linked to the gateway's.
TEST(MqttDiscovery, NamesClassesUnitsAndControlsFromTheConfiguration) {
    ModuleEntities e;
    e.inputs[3] = {"Dveře kotelny", "door"};
    e.counters[0] = {"Vodoměr", "m³", "water", "0.001"};
    DiscoveryContext c{"homeassistant", "trivex", "gw", "kotelna", {}, &e, true};
    c.state.moduleName = "QX-7146C v.1.03";
    std::map<std::string, json> docs;
    for (const Message& m : DiscoveryDocuments(c))
        docs[m.topic] = json::parse(m.payload);
    // 32 inputs, 32 counters with a switch, a button and a number each, 32 status bits, 6
    // diagnostics, one button.
    EXPECT_EQ(docs.size(), 32u + 4 * 32u + 32u + 6u + 1u);
    auto doc = [&](const std::string& component, const std::string& object) {
        const std::string topic = "homeassistant/" + component + "/gw_kotelna/" + object + "/config";
        EXPECT_TRUE(docs.count(topic)) << topic;
        return docs[topic];
    };
    for (const auto& [topic, d] : docs) {
        EXPECT_EQ(d["device"]["via_device"], "trivex_gw") << topic;
        EXPECT_EQ(d["origin"]["name"], "trivexd") << topic;
    }
    EXPECT_EQ(doc("binary_sensor", "din3")["name"], "Dveře kotelny");
    EXPECT_EQ(doc("binary_sensor", "din3")["device_class"], "door");
    EXPECT_EQ(doc("binary_sensor", "din4")["name"], "Vstup 4");
    EXPECT_FALSE(doc("binary_sensor", "din4").contains("device_class"));

    const json water = doc("sensor", "cnt0");
    EXPECT_EQ(water["name"], "Vodoměr");
    EXPECT_EQ(water["unit_of_measurement"], "m³");
    EXPECT_EQ(water["device_class"], "water");
    EXPECT_EQ(water["state_class"], "total_increasing");
    EXPECT_EQ(water["value_template"], "{{ (value_json.counters[0] * 0.001) | round(3) }}");
    EXPECT_EQ(doc("sensor", "cnt1")["name"], "Čítač 1");
    EXPECT_EQ(doc("sensor", "cnt1")["value_template"], "{{ value_json.counters[1] }}");

    // The controls use the command topics; a named counter's are enabled, the others wait.
    const json run = doc("switch", "run0");
    EXPECT_EQ(run["command_topic"], "trivex/kotelna/set/counter/0/run");
    EXPECT_EQ(run["payload_on"], "1");
    EXPECT_EQ(run["value_template"], "{{ 1 if value_json.running.cnt0 else 0 }}");
    EXPECT_EQ(run["enabled_by_default"], true);
    EXPECT_EQ(doc("switch", "run1")["enabled_by_default"], false);
    const json clear = doc("button", "clear0");
    EXPECT_EQ(clear["command_topic"], "trivex/kotelna/set/counter/0/clear");
    const json preset = doc("number", "preset0");
    EXPECT_EQ(preset["command_topic"], "trivex/kotelna/set/counter/0/preset");
    EXPECT_EQ(preset["max"], 4294967295u);
    EXPECT_EQ(doc("button", "status_clear")["command_topic"], "trivex/kotelna/set/status/clear");
    // What each control sends is a command the parser takes, unchanged.
    for (const auto& [path, payload] :
         std::vector<std::pair<std::string, std::string>>{{"counter/0/run", run["payload_on"]},
                                                          {"counter/0/run", run["payload_off"]},
                                                          {"counter/0/clear", clear["payload_press"]},
                                                          {"status/clear", clear["payload_press"]},
                                                          {"counter/0/preset", R"({"value": 17})"}})
        EXPECT_TRUE(ParseCommand(path, payload).command) << path << " " << payload;
    const json bit = doc("binary_sensor", "status_bit5");
    EXPECT_EQ(bit["enabled_by_default"], false);
    EXPECT_EQ(bit["entity_category"], "diagnostic");

    // Without writes no controls.
    c.writes = false;
    EXPECT_EQ(DiscoveryDocuments(c).size(), 102u);

    const Message gateway = GatewayDiscovery("homeassistant", "trivex", "gw");
    EXPECT_EQ(gateway.topic, "homeassistant/binary_sensor/gw/connection/config");
    const json g = json::parse(gateway.payload);
    EXPECT_EQ(g["device"]["identifiers"][0], "trivex_gw");
    EXPECT_EQ(g["state_topic"], "trivex/gateway/availability");
}

TEST(MqttPayloads, DiagnosticsCarryTheLineFiguresAndTheAge) {
    ModuleSnapshot s;
    EXPECT_EQ(json::parse(DiagnosticsPayload(s, Clock::time_point{} + 1h)),
              (json{{"online", false}, {"error", ""}, {"error_code", 0}, {"model", ""}, {"firmware", ""}}));
    auto line = std::make_shared<LineHealth>("lan", std::chrono::milliseconds(65));
    line->Count(false);
    line->Count(true);
    s.line = line;
    s.online = true;
    s.moduleName = "QX-7146C v.1.03";
    s.lastGoodRead = Clock::time_point{} + 1h;
    s.lastErrorText = "vypršel čas";
    s.lastError = 4;
    s.stateSinceWall = WallClock::time_point{} + std::chrono::hours(24 * 365 * 57); // 57 years of 365 days
    line->retries = 3;
    line->writesQueued = 2;
    line->Cycle(std::chrono::milliseconds(1250), 10); // against a floor of 650 ms
    const json d = json::parse(DiagnosticsPayload(s, s.lastGoodRead + 2340ms));
    EXPECT_EQ(d["age_s"], 2.3);
    EXPECT_EQ(d["age_ms"], 2340);
    EXPECT_EQ(d["since"], "2026-12-18T00:00:00.000Z");
    EXPECT_EQ(d["firmware"], "1.03");
    EXPECT_EQ(d["error"], "vypršel čas");
    EXPECT_EQ(d["error_code"], 4);
    EXPECT_EQ(d["line"], (json{{"name", "lan"},
                               {"exchanges", 2},
                               {"timeouts", 1},
                               {"frame_errors", 0},
                               {"retries", 3},
                               {"writes_done", 0},
                               {"writes_failed", 0},
                               {"writes_queued", 2},
                               {"cycle_ms", 1250},
                               {"cycle_floor_ms", 650}}));
}

TEST(MqttManifest, OnlyWhatTheGatewayCanOwnIsRead) {
    // A manifest is read only for what it can own; anything else is no manifest.
    EXPECT_TRUE(ParseManifest("not json", "trivex", "gw").empty());
    EXPECT_TRUE(ParseManifest(R"({"modules":[1]})", "trivex", "gw").empty());
    const Owned owned =
        ParseManifest(ManifestPayload("gw", {{"m1", {"trivex/m1/inputs", "trivex/m1x/inputs", "trivex/#"}}}),
                      "trivex", "gw");
    EXPECT_EQ(owned, (Owned{{"m1", {"trivex/m1/inputs"}}}));
}

TEST(MqttCommands, WellFormedCommands) {
    struct Case {
        std::string path, payload;
        WriteOp want;
        std::string id;
    };
    const std::vector<Case> cases = {
        {"counter/3/preset", "1234", {WriteKind::Preset, 0, 1234, 3}, ""},
        {"counter/3/preset",
         R"({"value":4294967295,"id":"a1"})",
         {WriteKind::Preset, 0, 0xFFFFFFFFu, 3},
         R"("a1")"},
        {"counter/0/start", "", {WriteKind::RunBits, 1, 1, 0}, ""},
        {"counter/31/stop", R"({"id":7})", {WriteKind::RunBits, 0x80000000u, 0, 31}, "7"},
        {"counter/5/clear", "{}", {WriteKind::Clear, 0x20, 0, 5}, ""},
        {"counters/start", R"({"mask":6})", {WriteKind::RunBits, 6, 6, 0}, ""},
        {"counters/stop", "6", {WriteKind::RunBits, 6, 0, 0}, ""},
        {"counters/clear", "255", {WriteKind::Clear, 255, 0, 0}, ""},
        {"negation", "0", {WriteKind::Negation, 0, 0, 0}, ""},
        {"negation", R"({"value":5})", {WriteKind::Negation, 0, 5, 0}, ""},
        {"status/clear", " ", {WriteKind::StatusClear, 0, 0, 0}, ""},
        // What Home Assistant's controls send: a switch 1 or 0, a button {}, a number's template.
        {"counter/4/run", "1", {WriteKind::RunBits, 0x10, 0x10, 4}, ""},
        {"counter/4/run", "0", {WriteKind::RunBits, 0x10, 0, 4}, ""},
        {"counter/4/run", R"({"value":1,"id":"s"})", {WriteKind::RunBits, 0x10, 0x10, 4}, R"("s")"},
        {"counter/4/preset", R"({"value": 120})", {WriteKind::Preset, 0, 120, 4}, ""},
    };
    for (const Case& c : cases) {
        const ParsedCommand p = ParseCommand(c.path, c.payload);
        ASSERT_TRUE(p.command) << c.path << " " << c.payload << ": " << p.error;
        EXPECT_EQ(*p.command, c.want) << c.path << " " << c.payload;
        EXPECT_EQ(p.id, c.id) << c.path;
    }
}

TEST(MqttCommands, MalformedCommandsAreRefusedWithAReason) {
    struct Case {
        std::string path, payload;
        std::string id;
    };
    const std::vector<Case> cases = {
        {"counter/32/preset", "1", ""},
        {"counter/-1/preset", "1", ""},
        {"counter/03/preset", "1", ""},
        {"counter/x/preset", "1", ""},
        {"counter/3/preset", "", ""},
        {"counter/3/preset", "-1", ""},
        {"counter/3/preset", "4294967296", ""},
        {"counter/3/preset", "1.5", ""},
        {"counter/3/preset", "\"12\"", ""},
        {"counter/3/preset", "true", ""},
        {"counter/3/preset", "{\"value\":1", ""},
        {"counter/3/preset", R"({"vlaue":1,"id":"q"})", R"("q")"},
        {"counter/3/preset", R"({"id":[1]})", ""},
        {"counter/3/start", "1", ""},
        {"counter/3/run", "2", ""},
        {"counter/3/run", "", ""},
        {"counter/3/run", "ON", ""},
        {"counter/3/jump", "", ""},
        {"counters/start", "0", ""},
        {"counter/40/clear", R"({"id":"z"})", R"("z")"},
        {"counters/start", "", ""},
        {"counters/reset", "1", ""},
        {"negation/1", "1", ""},
        {"status/clear", R"({"value":1})", ""},
        {"status", "", ""},
        {"", "", ""},
        {"counter/3/preset/x", "1", ""},
        {"negation", "[1]", ""},
    };
    for (const Case& c : cases) {
        const ParsedCommand p = ParseCommand(c.path, c.payload);
        EXPECT_FALSE(p.command) << c.path << " " << c.payload;
        EXPECT_FALSE(p.error.empty()) << c.path << " " << c.payload;
        EXPECT_EQ(p.id, c.id) << c.path << " " << c.payload;
    }
}

TEST(MqttCommands, ResultCarriesIdCodeAndMessage) {
    const json r =
        json::parse(ResultPayload("counter/3/preset", R"("a1")", ResultCode::Mismatch, 0, "čte se 5"));
    EXPECT_EQ(r["command"], "counter/3/preset");
    EXPECT_EQ(r["result"], "mismatch");
    EXPECT_EQ(r["id"], "a1");
    EXPECT_EQ(r["message"], "čte se 5");
    const json bare = json::parse(ResultPayload("status/clear", "", ResultCode::Done, 0, ""));
    EXPECT_FALSE(bare.contains("id"));
    EXPECT_FALSE(bare.contains("message"));
    EXPECT_FALSE(bare.contains("response_topic_ignored"));
    const json redirected =
        json::parse(ResultPayload("status/clear", "", ResultCode::Done, 0, "", "téma odpovědi je prázdné"));
    EXPECT_EQ(redirected["response_topic_ignored"], "téma odpovědi je prázdné");
    // A broken byte in a client's topic does not break the answer.
    EXPECT_NO_THROW(
        json::parse(ResultPayload("x\xff", "", ResultCode::Invalid, 0, "neznámý příkaz „x\xff“")));
    EXPECT_STREQ(ResultName(FromOutcome(WriteOutcome::DriverError)), "error");
    EXPECT_STREQ(ResultName(FromOutcome(WriteOutcome::ReadBackMismatch)), "mismatch");
    EXPECT_STREQ(ResultName(FromOutcome(WriteOutcome::Done)), "done");
    EXPECT_STREQ(ResultName(FromOutcome(WriteOutcome::Busy)), "busy");
    EXPECT_STREQ(ResultName(FromOutcome(WriteOutcome::Expired)), "expired");
}

namespace {

std::string WriteFile(const std::filesystem::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p.string();
}

bool HasError(const std::vector<MqttConfigError>& errors, const std::string& key, int line) {
    for (const auto& e : errors)
        if (e.key == key && e.line == line)
            return true;
    return false;
}

} // namespace

TEST(MqttConfigTest, DefaultsAndAllKeys) {
    testutil::TempDir dir;
    const std::string pass = WriteFile(dir.Path() / "pass", "tajné\nsecond line\n", 0600);
    MqttConfig c;
    EXPECT_TRUE(ParseMqttSection({{"host", "127.0.0.1", 2}}, 1, c).empty());
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.port, 1883);
    EXPECT_EQ(c.prefix, "trivex");
    EXPECT_EQ(c.qos, 1);
    EXPECT_EQ(c.discoveryPrefix, "homeassistant");

    const auto errors = ParseMqttSection({{"host", "broker", 2},
                                          {"port", "8883", 3},
                                          {"client-id", "gw1", 4},
                                          {"prefix", "site/a", 5},
                                          {"username", "gw", 6},
                                          {"password-file", pass, 7},
                                          {"keepalive", "10", 8},
                                          {"qos", "2", 9},
                                          {"heartbeat", "0", 10},
                                          {"reconnect-max", "5", 11},
                                          {"discovery-prefix", "", 12}},
                                         1, c);
    EXPECT_TRUE(errors.empty()) << errors.front().key << ": " << errors.front().text;
    EXPECT_EQ(c.port, 8883);
    EXPECT_EQ(c.prefix, "site/a");
    EXPECT_EQ(c.password, "tajné");
    EXPECT_EQ(c.qos, 2);
    EXPECT_EQ(c.heartbeatS, 0);
    EXPECT_EQ(c.discoveryPrefix, "");
}

TEST(MqttConfigTest, ErrorsNameTheLineAndKey) {
    testutil::TempDir dir;
    const std::string open = WriteFile(dir.Path() / "open", "x\n", 0644);
    const std::string empty = WriteFile(dir.Path() / "empty", "", 0600);
    const std::string pemCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::string pemKey = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
    const std::string ca = WriteFile(dir.Path() / "ca.crt", pemCert, 0644);
    const std::string key = WriteFile(dir.Path() / "client.key", pemKey, 0600);
    const std::string groupKey = WriteFile(dir.Path() / "group.key", pemKey, 0640);
    const std::string otherKey = WriteFile(dir.Path() / "other.key", pemKey, 0604);
    {
        // The files as they should be pass.
        MqttConfig cfg;
        const auto errors = ParseMqttSection(
            {{"host", "b", 2}, {"ca-file", ca, 3}, {"cert-file", ca, 4}, {"key-file", key, 5}}, 1, cfg);
        EXPECT_TRUE(errors.empty()) << errors.front().key << ": " << errors.front().text;
    }
    struct Case {
        std::vector<MqttKey> keys;
        std::string key;
        int line;
    };
    const std::vector<Case> cases = {
        {{{"port", "1883", 2}}, "host", 1},
        {{{"host", "b", 2}, {"password", "x", 3}}, "password", 3},
        {{{"host", "b", 2}, {"port", "0", 3}}, "port", 3},
        {{{"host", "b", 2}, {"port", "18x", 3}}, "port", 3},
        {{{"host", "b", 2}, {"qos", "3", 3}}, "qos", 3},
        {{{"host", "b", 2}, {"prefix", "a/#", 3}}, "prefix", 3},
        {{{"host", "b", 2}, {"prefix", "/a", 3}}, "prefix", 3},
        {{{"host", "b", 2}, {"prefix", "$SYS/a", 3}}, "prefix", 3},
        {{{"host", "b", 2}, {"discovery-prefix", "$ha", 3}}, "discovery-prefix", 3},
        {{{"host", "b", 2}, {"colour", "red", 3}}, "colour", 3},
        {{{"host", "b", 2}, {"host", "c", 3}}, "host", 3},
        {{{"host", "b", 2}, {"username", "u", 3}, {"password-file", open, 4}}, "password-file", 4},
        {{{"host", "b", 2}, {"username", "u", 3}, {"password-file", empty, 4}}, "password-file", 4},
        {{{"host", "b", 2}, {"username", "u", 3}, {"password-file", (dir.Path() / "none").string(), 4}},
         "password-file",
         4},
        {{{"host", "b", 2}, {"username", "u", 3}, {"password-file", dir.Path().string(), 4}},
         "password-file",
         4},
        {{{"host", "b", 2}, {"password-file", empty, 4}}, "password-file", 4},
        {{{"host", "b", 2}, {"cert-file", open, 3}, {"key-file", open, 4}}, "cert-file", 3},
        {{{"host", "b", 2}, {"ca-file", open, 3}, {"cert-file", open, 4}}, "key-file", 4},
        {{{"host", "b", 2}, {"ca-file", (dir.Path() / "none").string(), 3}}, "ca-file", 3},
        // TLS files: there, regular, PEM of their kind; the private key for its owner's eyes only.
        {{{"host", "b", 2}, {"ca-file", dir.Path().string(), 3}}, "ca-file", 3},
        {{{"host", "b", 2}, {"ca-file", open, 3}}, "ca-file", 3},
        {{{"host", "b", 2}, {"ca-file", ca, 3}, {"cert-file", key, 4}, {"key-file", key, 5}}, "cert-file", 4},
        {{{"host", "b", 2}, {"ca-file", ca, 3}, {"cert-file", ca, 4}, {"key-file", ca, 5}}, "key-file", 5},
        {{{"host", "b", 2}, {"ca-file", ca, 3}, {"cert-file", ca, 4}, {"key-file", groupKey, 5}},
         "key-file",
         5},
        {{{"host", "b", 2}, {"ca-file", ca, 3}, {"cert-file", ca, 4}, {"key-file", otherKey, 5}},
         "key-file",
         5},
    };
    for (const Case& c : cases) {
        MqttConfig cfg;
        const auto errors = ParseMqttSection(c.keys, 1, cfg);
        EXPECT_TRUE(HasError(errors, c.key, c.line))
            << c.key << " line " << c.line << " " << c.keys.back().value;
    }
}

TEST(MqttConfigTest, DefaultClientIdIsADigestOfTheMachineId) {
    testutil::TempDir dir;
    const std::string a = WriteFile(dir.Path() / "a", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", 0644);
    const std::string b = WriteFile(dir.Path() / "b", "0123456789abcdef0123456789abcdef\n", 0644);
    const std::string id = DefaultClientId(a);
    // HMAC-SHA256 keyed with the id over "trivexd-mqtt-client-id", first 6 bytes (openssl dgst).
    EXPECT_EQ(id, "trivexd-e8542775099f");
    EXPECT_LE(id.size(), 23u) << "MQTT 3.1.1 lets a server refuse longer ids";
    EXPECT_EQ(id.find("3d1219c7"), std::string::npos);
    EXPECT_EQ(DefaultClientId(a), id);
    EXPECT_NE(DefaultClientId(b), id);
    // Without a usable machine id: the host name.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    for (const std::string& bad : {(dir.Path() / "none").string(), WriteFile(dir.Path() / "c", "\n", 0644),
                                   WriteFile(dir.Path() / "d", "uninitialized\n", 0644)})
        EXPECT_EQ(DefaultClientId(bad), std::string("trivexd-") + host) << bad;
}

TEST(MqttConfigTest, PasswordFileReadableByOthersIsRefusedAndNotRead) {
    testutil::TempDir dir;
    for (mode_t mode : {0640, 0604, 0620, 0660, 0644}) {
        const std::string path = WriteFile(dir.Path() / "pass", "tajné\n", mode);
        std::string password, error;
        EXPECT_FALSE(ReadPasswordFile(path, password, error)) << std::oct << mode;
        EXPECT_TRUE(password.empty());
        EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
        EXPECT_EQ(error.find("tajné"), std::string::npos) << error;
    }
    const std::string path = WriteFile(dir.Path() / "pass", "tajné\r\n", 0400);
    std::string password, error;
    EXPECT_TRUE(ReadPasswordFile(path, password, error)) << error;
    EXPECT_EQ(password, "tajné");
}
