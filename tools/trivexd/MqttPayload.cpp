/*
 * Turns module snapshots into the JSON and topics that go to the broker, and turns command
 * messages back into write operations. The value payloads and the discovery documents form a pair:
 * the templates in DiscoveryDocuments read the very keys that InputsPayload, CountersPayload,
 * StatusPayload and DiagnosticsPayload write, so a key renamed on one side must be renamed on the
 * other. The command topics announced there are likewise the paths that ParseCommand takes apart.
 * ManifestPayload records which topics belong to which module, and ParseManifest reads that record
 * back with a filter. The functions keep no state between calls.
 */
#include "MqttPayload.h"

#include "qxproto/QxModule.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace trivexd::mqtt {

// Keys in the order written, so that din0..din31 read in order.
using json = nlohmann::ordered_json;

// kGatewayLevel is reserved because the gateway's own topics use it in the module's place; a
// module of that name would share its availability topic with the gateway. A slash would add a
// topic level, and + and # are MQTT wildcards that a topic being published may not contain.
bool UsableModuleName(std::string_view name) {
    if (name.empty() || name == kGatewayLevel)
        return false;
    // A control character makes a topic that a subscriber cannot type and an entity cannot bind to.
    for (char c : name)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

std::string ModuleTopic(std::string_view prefix, std::string_view module, std::string_view leaf) {
    std::string t;
    t.reserve(prefix.size() + module.size() + leaf.size() + 2);
    t.append(prefix).append("/").append(module).append("/").append(leaf);
    return t;
}

// MqttLink sets its last will on this topic, and the discovery documents point at it, so all of
// them have to get it from here.
std::string GatewayAvailabilityTopic(std::string_view prefix) {
    return ModuleTopic(prefix, kGatewayLevel, "availability");
}

std::string CommandFilter(std::string_view prefix) {
    // The + stands for exactly one level, the module name, which holds because UsableModuleName
    // refuses a slash. The # takes the rest of the path, however many levels a command has.
    return std::string(prefix) + "/+/set/#";
}

// Each bit gets a key, the zero ones included, so a template finds its key in every payload. With
// the name "din", the word 5 gives din0 true, din1 false, din2 true and false for the rest. The
// shift needs kBits to be at most 32.
static json Bits(uint32_t word, const char* name) {
    json bits = json::object();
    for (int k = 0; k < kBits; ++k)
        bits[name + std::to_string(k)] = ((word >> k) & 1u) != 0;
    return bits;
}

// The document is taken by value and the two time keys are added last, so they follow the values
// in the ordered output.
static std::string WithTime(json doc, const ReadTime& read) {
    doc["read_at"] = IsoTime(read.at);
    doc["age_ms"] = read.ageMs;
    return doc.dump();
}

std::string InputsPayload(uint32_t inputs, const ReadTime& read) {
    return WithTime({{"raw", inputs}, {"bits", Bits(inputs, "din")}}, read);
}

std::string CountersPayload(const ModuleSnapshot& s, const ReadTime& read) {
    // Starts as an explicit array, so that it would be written as [] and not null if it had no
    // elements. The position is the counter's number, which is how CounterTemplate addresses it.
    json values = json::array();
    for (uint32_t v : s.counters)
        values.push_back(v);
    return WithTime({{"counters", values}, {"running", Bits(s.runMask, "cnt")}, {"run_raw", s.runMask}},
                    read);
}

std::string StatusPayload(uint32_t status, const ReadTime& read) {
    return WithTime({{"raw", status}, {"bits", Bits(status, "bit")}}, read);
}

// These are Home Assistant's default availability payloads, which is why DiscoveryDocuments does
// not spell them out. The last will in MqttLink and the payload_on and payload_off of
// GatewayDiscovery use the same two words and must change together with them.
const char* AvailabilityPayload(bool online) {
    return online ? "online" : "offline";
}

// Only spaces are trimmed, at both ends of each part. The result holds copies, so it does not
// depend on the text passed in. A part that was nothing but spaces comes out empty, and
// DiscoveryDocuments then leaves its key out of the device.
Identification SplitIdentification(std::string_view text) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ')
            s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ')
            s.remove_suffix(1);
        return std::string(s);
    };
    const qxproto::IdentificationText parts = qxproto::SplitIdentificationText(text);
    return {trim(parts.model), trim(parts.version)};
}

// Works byte by byte: in the default C locale a two-byte letter such as "č" becomes two
// underscores. The loop variable is unsigned because isalnum is undefined for negative values.
// Changing this mapping changes the unique ids and discovery topics, and Home Assistant would then
// see new entities beside the old ones.
std::string ObjectId(std::string_view s) {
    std::string out;
    for (unsigned char c : s)
        out += (std::isalnum(c) || c == '_' || c == '-') ? char(c) : '_';
    return out;
}

namespace {

#ifndef TRIVEXD_VERSION
// Has to be a string, since its first character is tested to see whether there is a version at
// all; when empty, sw_version is left out.
#define TRIVEXD_VERSION ""
#endif

json Origin() {
    json origin = {{"name", "trivexd"}};
    if (*TRIVEXD_VERSION)
        origin["sw_version"] = TRIVEXD_VERSION;
    return origin;
}

std::string GatewayIdentifier(std::string_view gatewayId) {
    return "trivex_" + ObjectId(gatewayId);
}

// "{{ value_json.counters[4] }}", or scaled to the configured unit: 1234 pulses at 0.001 -> 1.234.
std::string CounterTemplate(int k, const std::string& scale) {
    const std::string value = "value_json.counters[" + std::to_string(k) + "]";
    if (scale.empty())
        return "{{ " + value + " }}";
    // The result is rounded to as many decimals as the scale has, which hides binary
    // floating-point noise: "0.001" has 5 characters with the dot at index 1, so 5 - 1 - 1 = 3
    // decimals, while "10" has no dot and rounds to 0. The scale goes into the template as text,
    // so it must already be a plain number of the kind ScaleOf accepts.
    const auto dot = scale.find('.');
    const std::size_t decimals = dot == std::string::npos ? 0 : scale.size() - dot - 1;
    return "{{ (" + value + " * " + scale + ") | round(" + std::to_string(decimals) + ") }}";
}

} // namespace

std::vector<Message> DiscoveryDocuments(const DiscoveryContext& c) {
    // The gateway's id is part of the node, so modules of the same name behind two gateways stay
    // separate devices. ParseManifest rebuilds this same form to recognise discovery topics.
    const std::string node = ObjectId(c.gatewayId) + "_" + ObjectId(c.module);
    const Identification id = SplitIdentification(c.state.moduleName);
    json device = {{"identifiers", json::array({"trivex_" + node})},
                   {"name", c.module},
                   {"via_device", GatewayIdentifier(c.gatewayId)}};
    if (!id.model.empty())
        device["model"] = id.model;
    if (!id.firmware.empty())
        device["sw_version"] = id.firmware;
    // Two topics, combined below with the mode "all": an entity is available only while both the
    // module and the gateway are online. If the gateway drops out, its last will alone makes all
    // the live entities unavailable, although the module's own topic may still say online.
    const json availability = json::array({{{"topic", ModuleTopic(c.prefix, c.module, "availability")}},
                                           {{"topic", GatewayAvailabilityTopic(c.prefix)}}});
    // Stands in when no entities are configured: all strings are empty, so the default names apply
    // and no class, unit or scale is written. It is a local of the whole function because e may
    // refer to it until the end.
    const ModuleEntities none{};
    const ModuleEntities& e = c.entities ? *c.entities : none;
    const std::string set = ModuleTopic(c.prefix, c.module, "set/");
    const std::string counters = ModuleTopic(c.prefix, c.module, "counters");

    std::vector<Message> out;
    // live: shown only while the module answers; diagnostics stay with the gateway's availability.
    auto add = [&](const char* component, const std::string& object, json doc, bool live = true) {
        // The component is not part of the unique id, so the object names differ even between
        // components: cnt0, run0, clear0 and preset0 all belong to counter 0. Both the id and the
        // topic are built from node and object, and changing either one makes a different entity
        // for Home Assistant.
        doc["unique_id"] = "trivex_" + node + "_" + object;
        if (live) {
            doc["availability"] = availability;
            doc["availability_mode"] = "all";
        } else {
            doc["availability_topic"] = GatewayAvailabilityTopic(c.prefix);
        }
        doc["device"] = device;
        doc["origin"] = Origin();
        out.push_back(
            {c.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config", doc.dump()});
    };
    for (int k = 0; k < kBits; ++k) {
        const std::string din = "din" + std::to_string(k);
        const InputEntity& in = e.inputs[std::size_t(k)];
        json doc = {{"name", in.name.empty() ? "Vstup " + std::to_string(k) : in.name},
                    {"state_topic", ModuleTopic(c.prefix, c.module, "inputs")},
                    {"value_template", "{{ 'ON' if value_json.bits." + din + " else 'OFF' }}"}};
        if (!in.deviceClass.empty())
            doc["device_class"] = in.deviceClass;
        add("binary_sensor", din, std::move(doc));
    }
    // A module without counters gets neither the sensors nor their controls, whatever the
    // configuration names.
    if (c.state.hasCounters) {
        for (int k = 0; k < kCounters; ++k) {
            const CounterEntity& ce = e.counters[std::size_t(k)];
            const std::string name = ce.name.empty() ? "Čítač " + std::to_string(k) : ce.name;
            // A clear is a new meter cycle to Home Assistant: see docs/gateway.md on presets.
            json doc = {{"name", name},
                        {"state_topic", counters},
                        {"value_template", CounterTemplate(k, ce.scale)},
                        {"state_class", "total_increasing"}};
            if (!ce.unit.empty())
                doc["unit_of_measurement"] = ce.unit;
            if (!ce.deviceClass.empty())
                doc["device_class"] = ce.deviceClass;
            add("sensor", "cnt" + std::to_string(k), std::move(doc));
            if (!c.writes)
                continue;
            // The controls of a counter nobody named wait to be enabled in Home Assistant.
            const bool named = !ce.name.empty();
            const std::string path = set + "counter/" + std::to_string(k) + "/";
            // The state template gives 1 or 0, the same values as the two payloads, because Home
            // Assistant compares the state with them when no separate state values are given.
            // ParseCommand takes these bare numbers on the "run" path.
            add("switch", "run" + std::to_string(k),
                {{"name", name + " – běh"},
                 {"command_topic", path + "run"},
                 {"payload_on", "1"},
                 {"payload_off", "0"},
                 {"state_topic", counters},
                 {"value_template", "{{ 1 if value_json.running.cnt" + std::to_string(k) + " else 0 }}"},
                 {"enabled_by_default", named}});
            // An empty object is a valid body for a command without a value; ReadBody finds
            // neither an id nor a number in it.
            add("button", "clear" + std::to_string(k),
                {{"name", name + " – vynulovat"},
                 {"command_topic", path + "clear"},
                 {"payload_press", "{}"},
                 {"enabled_by_default", named}});
            // Works in raw pulses, not in the scaled unit, because the value is written to the
            // 32-bit counter as it is; hence the template without the scale and the maximum of
            // 4294967295. The int filter matters: a value sent as 12.0 would be a JSON float,
            // which Word refuses.
            add("number", "preset" + std::to_string(k),
                {{"name", name + " – předvolba (pulzy)"},
                 {"command_topic", path + "preset"},
                 {"command_template", "{\"value\": {{ value | int }}}"},
                 {"state_topic", counters},
                 {"value_template", "{{ value_json.counters[" + std::to_string(k) + "] }}"},
                 {"min", 0},
                 {"max", 4294967295u},
                 {"step", 1},
                 {"mode", "box"},
                 {"entity_category", "config"},
                 {"enabled_by_default", named}});
        }
    }
    for (int k = 0; k < kBits; ++k) {
        const std::string bit = "bit" + std::to_string(k);
        // Announced even for a module that has no counters, but disabled until somebody enables
        // them in Home Assistant.
        add("binary_sensor", "status_" + bit,
            {{"name", "Stavový bit " + std::to_string(k)},
             {"state_topic", ModuleTopic(c.prefix, c.module, "status")},
             {"value_template", "{{ 'ON' if value_json.bits." + bit + " else 'OFF' }}"},
             {"entity_category", "diagnostic"},
             {"enabled_by_default", false}});
    }
    // Diagnostics: shown while the gateway is, so that an offline module says why.
    const std::string diagnostics = ModuleTopic(c.prefix, c.module, "diagnostics");
    auto diagnostic = [&](const char* component, const char* object, const char* name,
                          const std::string& value, json extra = json::object()) {
        json doc = {{"name", name},
                    {"state_topic", diagnostics},
                    {"value_template", value},
                    {"entity_category", "diagnostic"}};
        // Keys in extra are added to the common ones and would replace those of the same name.
        doc.update(extra);
        add(component, object, std::move(doc), false);
    };
    diagnostic("binary_sensor", "online", "Modul odpovídá", "{{ 'ON' if value_json.online else 'OFF' }}",
               {{"device_class", "connectivity"}});
    // DiagnosticsPayload leaves age_s out until a first good read, and "line" out when the module
    // has no line figures. The "is defined" tests turn that into no value instead of a template
    // error.
    diagnostic("sensor", "data_age", "Stáří dat",
               "{{ value_json.age_s if value_json.age_s is defined else none }}",
               {{"device_class", "duration"}, {"unit_of_measurement", "s"}, {"state_class", "measurement"}});
    diagnostic("sensor", "last_error", "Poslední chyba", "{{ value_json.error }}");
    diagnostic("sensor", "firmware", "Firmware", "{{ value_json.firmware }}");
    diagnostic("sensor", "line_exchanges", "Výměny na lince",
               "{{ value_json.line.exchanges if value_json.line is defined else none }}",
               {{"state_class", "total_increasing"}});
    diagnostic("sensor", "line_timeouts", "Vypršení odpovědi na lince",
               "{{ value_json.line.timeouts if value_json.line is defined else none }}",
               {{"state_class", "total_increasing"}});
    // Stands outside the counter loop, so a writable module without counters has it too.
    if (c.writes)
        add("button", "status_clear",
            {{"name", "Vynulovat stavový registr"},
             {"command_topic", set + "status/clear"},
             {"payload_press", "{}"},
             {"entity_category", "config"}});
    return out;
}

// Describes the device that the modules name in via_device, so both sides take the identifier from
// GatewayIdentifier. The availability topic serves as the state here and no availability is set:
// when the gateway is lost, the entity shows "disconnected" instead of becoming unavailable.
Message GatewayDiscovery(std::string_view discoveryPrefix, std::string_view prefix,
                         std::string_view gatewayId) {
    const std::string node = ObjectId(gatewayId);
    json doc = {{"name", "Připojení k brokeru"},
                {"unique_id", GatewayIdentifier(gatewayId) + "_connection"},
                {"state_topic", GatewayAvailabilityTopic(prefix)},
                {"payload_on", "online"},
                {"payload_off", "offline"},
                {"device_class", "connectivity"},
                {"entity_category", "diagnostic"},
                {"device",
                 {{"identifiers", json::array({GatewayIdentifier(gatewayId)})},
                  {"name", "Brána trivexd " + std::string(gatewayId)},
                  {"manufacturer", "Trivex"},
                  {"model", "trivexd"}}},
                {"origin", Origin()}};
    if (*TRIVEXD_VERSION)
        doc["device"]["sw_version"] = TRIVEXD_VERSION;
    return {std::string(discoveryPrefix) + "/binary_sensor/" + node + "/connection/config", doc.dump()};
}

namespace {

// Splits "counter/3/preset" at '/'.
std::vector<std::string_view> Levels(std::string_view path) {
    // The pieces are views into path and live only as long as its text. Empty levels are kept: an
    // empty path gives one empty piece and "counter/3/" gives three, the last one empty, so a
    // stray slash does not pass for a shorter command.
    std::vector<std::string_view> out;
    for (;;) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return out;
        path.remove_prefix(slash + 1);
    }
}

std::optional<int> CounterIndex(std::string_view s) {
    int k = -1;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), k);
    // The whole text has to be the number, so "3x" is refused, and so is "03": a counter has one
    // spelling in a topic. An empty text already fails in from_chars.
    if (ec != std::errc() || end != s.data() + s.size() || k < 0 || k >= kCounters ||
        (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    return k;
}

// Takes whole numbers from 0 to 4294967295. A float is refused even when it is whole, such as 1.0,
// and so is a number too big for 64 bits, which the parser stores as a float. The range is checked
// in 64 bits before narrowing, otherwise 4294967296 would turn into 0.
std::optional<uint32_t> Word(const json& v) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
        return std::nullopt;
    const uint64_t u = v.get<uint64_t>();
    if (u > 0xFFFFFFFFu)
        return std::nullopt;
    return uint32_t(u);
}

struct Body {
    std::optional<uint32_t> number; // the bare number or the object's numeric key
    bool hasNumber = false;
    // Kept as JSON text, not as the plain value, so that ResultPayload can return it with its
    // type: the text "7" stays quoted and the number 7 does not.
    std::string id;
    std::string error;
};

// The body is empty, a bare number, or an object with an optional "id" and at most the one
// numeric key this command takes.
Body ReadBody(std::string_view payload, const char* numberKey) {
    Body b;
    const auto blank = payload.find_first_not_of(" \t\r\n");
    // An empty or blank body is no error here; ParseCommand decides whether the command can do
    // without a number.
    if (blank == std::string_view::npos)
        return b;
    // The third argument turns exceptions off, so malformed input comes back as a discarded value
    // to be tested for.
    const json doc = json::parse(payload, nullptr, false);
    if (doc.is_discarded()) {
        b.error = "obsah zprávy není platný JSON";
        return b;
    }
    if (doc.is_number()) {
        b.hasNumber = true;
        b.number = Word(doc);
        if (!b.number)
            b.error = "hodnota musí být celé číslo 0 až 4294967295";
        return b;
    }
    if (!doc.is_object()) {
        b.error = "obsah zprávy musí být číslo nebo objekt JSON";
        return b;
    }
    if (auto it = doc.find("id"); it != doc.end()) {
        if (!it->is_string() && !it->is_number()) {
            b.error = "„id“ musí být text nebo číslo";
            return b;
        }
        b.id = it->dump();
    }
    // Any key besides "id" and numberKey fails the whole body, so a misspelt key is reported and
    // not silently ignored. With a null numberKey, "id" is the only key allowed. {"mask": 5} sent
    // to a preset therefore ends as an unknown key.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.key() == "id")
            continue;
        if (numberKey && it.key() == numberKey) {
            b.hasNumber = true;
            b.number = Word(it.value());
            if (!b.number) {
                b.error = std::string("„") + numberKey + "“ musí být celé číslo 0 až 4294967295";
                return b;
            }
            continue;
        }
        b.error = "neznámý klíč „" + it.key() + "“";
        return b;
    }
    return b;
}

} // namespace

// Works in three steps: the path selects the operation and the kind of number it wants, ReadBody
// reads the body for that kind, and the number is then fitted into the operation. The command is
// assigned only at the very end; each earlier return leaves it unset and fills in error, so a
// caller never gets a half-built operation.
ParsedCommand ParseCommand(std::string_view path, std::string_view payload) {
    ParsedCommand out;
    // The id goes back even with a command that is refused for its path.
    if (const json doc = json::parse(payload, nullptr, false); doc.is_object())
        if (auto it = doc.find("id"); it != doc.end() && (it->is_string() || it->is_number()))
            out.id = it->dump();
    const auto lv = Levels(path);
    // Which command, and which numeric key its body takes (none, "value" or "mask").
    enum class Want { None, Value, Mask, Run };
    WriteOp cmd;
    Want want = Want::None;
    bool known = true;
    if (lv.size() == 3 && lv[0] == "counter") {
        const auto k = CounterIndex(lv[1]);
        if (!k) {
            out.error = "číslo čítače musí být 0 až 31";
            return out;
        }
        // CounterIndex has limited the index, so the shift stays within the word; the unsigned 1
        // keeps bit 31 well defined. Counter 3 gives the mask 8.
        const uint32_t bit = 1u << *k;
        cmd.counter = *k;
        if (lv[2] == "preset") {
            cmd.kind = WriteKind::Preset;
            want = Want::Value;
        } else if (lv[2] == "start") {
            // A run operation has the counters it touches in mask and their new state in value.
            // For counter 3, start is mask 8 with value 8 and stop is mask 8 with value 0.
            cmd = {WriteKind::RunBits, bit, bit, *k};
        } else if (lv[2] == "stop") {
            cmd = {WriteKind::RunBits, bit, 0, *k};
        } else if (lv[2] == "clear") {
            cmd = {WriteKind::Clear, bit, 0, *k};
        } else if (lv[2] == "run") {
            // 1 starts, 0 stops: one topic for a switch that sends either.
            cmd = {WriteKind::RunBits, bit, 0, *k};
            want = Want::Run;
        } else {
            known = false;
        }
    } else if (lv.size() == 2 && lv[0] == "counters") {
        want = Want::Mask;
        // Start and stop are the same kind here; they part only once the mask is known, when the
        // value is set from the last level of the path.
        if (lv[1] == "start")
            cmd.kind = WriteKind::RunBits;
        else if (lv[1] == "stop")
            cmd.kind = WriteKind::RunBits;
        else if (lv[1] == "clear")
            cmd.kind = WriteKind::Clear;
        else
            known = false;
    } else if (lv.size() == 1 && lv[0] == "negation") {
        cmd.kind = WriteKind::Negation;
        want = Want::Value;
    } else if (lv.size() == 2 && lv[0] == "status" && lv[1] == "clear") {
        cmd.kind = WriteKind::StatusClear;
    } else {
        known = false;
    }
    if (!known) {
        out.error = "neznámý příkaz „" + std::string(path) + "“";
        return out;
    }

    // A bare number is accepted for all of these; the key matters only when the body is an object,
    // and in the message about a missing value.
    const char* key = want == Want::Value || want == Want::Run ? "value"
                      : want == Want::Mask                     ? "mask"
                                                               : nullptr;
    Body body = ReadBody(payload, key);
    out.id = body.id;
    if (!body.error.empty()) {
        out.error = body.error;
        return out;
    }
    // ReadBody lets a bare number through even for a command that takes none, so it is refused
    // here: "counter/3/clear" with the body 5 must not look like a clear to 5.
    if (want == Want::None && body.hasNumber) {
        out.error = "tento příkaz nebere žádnou hodnotu";
        return out;
    }
    if (want != Want::None && !body.hasNumber) {
        out.error = std::string("chybí hodnota („") + key + "“)";
        return out;
    }
    if (want == Want::Value) {
        cmd.value = *body.number;
    } else if (want == Want::Run) {
        // Checked before the conversion below, which would take any non-zero number as a start.
        if (*body.number > 1) {
            out.error = "hodnota musí být 1 (spustit) nebo 0 (zastavit)";
            return out;
        }
        // The number becomes a bit in the counter's own place: 1 for counter 3 gives value 8, the
        // same operation as "start".
        cmd.value = *body.number ? cmd.mask : 0;
    } else if (want == Want::Mask) {
        if (*body.number == 0) {
            out.error = "maska nevybírá žádný čítač";
            return out;
        }
        // A start sets the bits it selects and a stop or a clear leaves value 0: mask 5 on
        // "counters/start" gives mask 5 and value 5, on "counters/stop" mask 5 and value 0, both
        // for counters 0 and 2.
        cmd.mask = *body.number;
        cmd.value = lv[1] == "start" ? cmd.mask : 0;
    }
    out.command = cmd;
    return out;
}

std::string WritesRefused(std::string_view module) {
    return "zápis do modulu „" + std::string(module) + "“ konfigurace nepovoluje";
}

const char* ResultName(ResultCode code) {
    switch (code) {
    case ResultCode::Done:
        return "done";
    case ResultCode::Error:
        return "error";
    case ResultCode::Mismatch:
        return "mismatch";
    case ResultCode::Refused:
        return "refused";
    case ResultCode::Invalid:
        return "invalid";
    case ResultCode::Stopped:
        return "stopped";
    case ResultCode::Busy:
        return "busy";
    case ResultCode::Expired:
        return "expired";
    }
    // Reached only by a value outside the enumerators, which is then reported as an error.
    return "error";
}

// Covers what can come of a write that was attempted or queued. Refused and Invalid have no
// outcome here, so the code that turns a command down has to choose them itself.
ResultCode FromOutcome(WriteOutcome outcome) {
    switch (outcome) {
    case WriteOutcome::Done:
        return ResultCode::Done;
    case WriteOutcome::DriverError:
        return ResultCode::Error;
    case WriteOutcome::ReadBackMismatch:
        return ResultCode::Mismatch;
    case WriteOutcome::Stopped:
        return ResultCode::Stopped;
    case WriteOutcome::Busy:
        return ResultCode::Busy;
    case WriteOutcome::Expired:
        return ResultCode::Expired;
    }
    return ResultCode::Error;
}

std::string ResultPayload(std::string_view path, const std::string& id, ResultCode code, int status,
                          std::string_view message, std::string_view ignoredResponseTopic) {
    json doc = {{"command", std::string(path)}, {"result", ResultName(code)}, {"status", status}};
    // Turns the JSON text stored by ParseCommand back into a value. Assigned as a plain string it
    // would be quoted a second time.
    if (!id.empty())
        doc["id"] = json::parse(id, nullptr, false);
    if (!message.empty())
        doc["message"] = std::string(message);
    if (!ignoredResponseTopic.empty())
        doc["response_topic_ignored"] = std::string(ignoredResponseTopic);
    // The path comes from a client; a broken byte in it must not take the answer down.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Uses the gateway's level in place of a module, and the gateway's id below it, so gateways with
// the same prefix keep separate manifests.
std::string ManifestTopic(std::string_view prefix, std::string_view gatewayId) {
    return ModuleTopic(prefix, kGatewayLevel, std::string(gatewayId) + "/manifest");
}

std::string ManifestPayload(std::string_view gatewayId, const Owned& modules) {
    json list = json::object();
    for (const auto& [name, topics] : modules)
        list[name] = topics;
    return json{{"gateway", std::string(gatewayId)}, {"modules", list}}.dump();
}

// The inverse of ManifestPayload, but it believes only what fits this prefix and this gateway.
// Input that is not JSON, or has no "modules" object, gives an empty result. A module with an
// unusable name or without an array is skipped, and a topic that does not fit is dropped alone,
// without losing the others.
Owned ParseManifest(std::string_view payload, std::string_view prefix, std::string_view gatewayId) {
    Owned out;
    const json doc = json::parse(payload, nullptr, false);
    if (!doc.is_object() || !doc.contains("modules") || !doc["modules"].is_object())
        return out;
    const std::string node = "/" + ObjectId(gatewayId) + "_";
    for (auto it = doc["modules"].begin(); it != doc["modules"].end(); ++it) {
        if (!it.value().is_array() || !UsableModuleName(it.key()))
            continue;
        const std::string own = ModuleTopic(prefix, it.key(), "");
        const std::string docNode = node + ObjectId(it.key()) + "/";
        // The entry is made before its topics are checked, so a module whose topics all fail still
        // appears, with an empty set.
        std::set<std::string>& topics = out[it.key()];
        for (const json& t : it.value()) {
            if (!t.is_string())
                continue;
            const std::string topic = t.get<std::string>();
            // A topic belongs to the module if it lies below "prefix/module/", with at least one
            // character after it, or if it is a discovery topic. The latter has to contain the
            // node between slashes, such as "/gw1_hall/" for gateway gw1 and module hall, and end
            // in "/config". The slashes keep the module "hall" from claiming topics of "hall2".
            const bool value = topic.size() > own.size() && topic.compare(0, own.size(), own) == 0;
            const bool discovery = topic.find(docNode) != std::string::npos && topic.size() > 7 &&
                                   topic.compare(topic.size() - 7, 7, "/config") == 0;
            if ((value || discovery) && topic.find_first_of("+#") == std::string::npos)
                topics.insert(topic);
        }
    }
    return out;
}

std::string DiagnosticsPayload(const ModuleSnapshot& s, Clock::time_point now) {
    const Identification id = SplitIdentification(s.moduleName);
    json doc = {{"online", s.online}};
    // A default time point means that the moment is not known, and the key is then left out
    // instead of showing the clock's epoch.
    if (s.stateSinceWall != WallClock::time_point{})
        doc["since"] = IsoTime(s.stateSinceWall);
    if (s.lastGoodRead != Clock::time_point{}) {
        // Rounded to tenths of a second by way of a whole number: 1.26 becomes 12.6, then 13, then
        // 1.3. A read stamped later than now would give a negative age, which is raised to 0.
        doc["age_s"] =
            std::max(0.0, std::round(std::chrono::duration<double>(now - s.lastGoodRead).count() * 10) / 10);
        // The same age in the unit of the value payloads, for a client that compares the two.
        doc["age_ms"] = *AgeMs(s.lastGoodRead, now);
    }
    doc["error"] = s.lastErrorText;
    doc["error_code"] = s.lastError;
    doc["model"] = id.model;
    doc["firmware"] = id.firmware;
    if (const LineHealth* l = s.line.get()) {
        // Each counter is read on its own with no ordering between them, so the figures may come
        // from slightly different moments; that is enough for a display, but sums across them need
        // not agree.
        const auto n = [](const auto& counter) { return counter.load(std::memory_order_relaxed); };
        // Whole milliseconds, cut and not rounded: 1999 µs is reported as 1.
        const auto ms = [](std::chrono::microseconds us) { return us.count() / 1000; };
        const LineHealth::CycleFigures cycle = l->LastCycle();
        doc["line"] = {{"name", l->name},
                       {"exchanges", n(l->exchanges)},
                       {"timeouts", n(l->timeouts)},
                       {"frame_errors", n(l->frameErrors)},
                       {"retries", n(l->retries)},
                       {"writes_done", n(l->writesDone)},
                       {"writes_failed", n(l->writesFailed)},
                       {"writes_queued", n(l->writesQueued)},
                       {"cycle_ms", ms(cycle.duration)},
                       {"cycle_floor_ms", ms(cycle.floor)}};
    }
    // Bytes that are not valid UTF-8, for example in an error text or a module's identification,
    // are written as the replacement character; the default mode of dump would throw on them.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace trivexd::mqtt
