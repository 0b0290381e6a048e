// Topic names and message bodies of the MQTT side: pure functions, so that every byte a subscriber
// sees can be checked without a broker.
#pragma once

#include "MqttEntities.h"
#include "Snapshot.h"
#include "WriteQueue.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trivexd::mqtt {

inline constexpr int kBits = 32;
// The topic level of the gateway's own messages, below the prefix beside the modules' names.
inline constexpr std::string_view kGatewayLevel = "gateway";

// A module name usable as its topic level: not empty, no '/', '+', '#' or control character, and
// not the gateway's own level. The configuration checks every name with it; the bridge relies on
// that.
bool UsableModuleName(std::string_view name);
// The name as a Home Assistant object id (letters, digits, '_' and '-'; anything else '_'): the
// module's part of its discovery node and unique ids, so two modules must not share one.
std::string ObjectId(std::string_view name);

std::string ModuleTopic(std::string_view prefix, std::string_view module, std::string_view leaf);
std::string GatewayAvailabilityTopic(std::string_view prefix);
// The filter that catches every command for this gateway's prefix.
std::string CommandFilter(std::string_view prefix);

// When the values of a payload were read: the calendar time and how long ago, at the publish.
struct ReadTime {
    WallClock::time_point at;
    int64_t ageMs = 0;
};
// Every value payload ends with "read_at":"<IsoTime>","age_ms":N.
// {"raw":5,"bits":{"din0":true,"din1":false,...,"din31":false},...}
std::string InputsPayload(uint32_t inputs, const ReadTime& read);
// {"counters":[c0,...,c31],"running":{"cnt0":true,...},"run_raw":mask,...}
std::string CountersPayload(const ModuleSnapshot& s, const ReadTime& read);
// {"raw":N,"bits":{"bit0":...,"bit31":...},...}
std::string StatusPayload(uint32_t status, const ReadTime& read);
const char* AvailabilityPayload(bool online);

struct Identification {
    std::string model;
    std::string firmware; // empty when the text has no " v." part
};
Identification SplitIdentification(std::string_view text);

struct Message {
    std::string topic;
    std::string payload;
};

struct DiscoveryContext {
    std::string discoveryPrefix; // "homeassistant"
    std::string prefix;          // our topic prefix
    std::string gatewayId;       // keeps two gateways' entities apart
    std::string module;
    ModuleSnapshot state;                     // its identification and whether it has counters
    const ModuleEntities* entities = nullptr; // names, classes, units; the defaults when none
    bool writes = false;                      // controls: run switches, clear buttons, presets
};
// One retained config document per entity: a binary sensor per input, a sensor per counter and a
// binary sensor per status bit (disabled until enabled in Home Assistant), with writes a switch,
// a clear button and a preset number per counter and a status clear button; all with the module's
// and the gateway's availability and one device entry that links to the gateway's.
std::vector<Message> DiscoveryDocuments(const DiscoveryContext& c);
// The gateway as a device of its own, with its connection to the broker as a diagnostic entity:
// what the modules' devices link to (via_device).
Message GatewayDiscovery(std::string_view discoveryPrefix, std::string_view prefix,
                         std::string_view gatewayId);

// A command as it arrived on <prefix>/<module>/set/<path>.
struct ParsedCommand {
    std::optional<WriteOp> command; // empty: malformed, error says why
    std::string error;              // Czech, for the requester
    std::string id;                 // the payload's "id" as JSON text, empty when none
};
ParsedCommand ParseCommand(std::string_view path, std::string_view payload);

// Why a write to the module is refused when its configuration says writes = no (Czech).
std::string WritesRefused(std::string_view module);

// What a requester hears: a line's outcome, or the bridge's own refusal before any line saw it.
enum class ResultCode { Done, Error, Mismatch, Refused, Invalid, Stopped, Busy, Expired };
const char* ResultName(ResultCode code);
ResultCode FromOutcome(WriteOutcome outcome);
// {"command":"counter/3/preset","result":"done","id":...,"status":0,"message":"..."}, and
// "response_topic_ignored": why, when the request's response topic was not used.
std::string ResultPayload(std::string_view path, const std::string& id, ResultCode code, int status,
                          std::string_view message, std::string_view ignoredResponseTopic = {});

// {"online":true,"age_s":0.12,"error":"","model":"QX-7146C","firmware":"1.03",
//  "line":{"name":"lan","exchanges":1234,"timeouts":5}}: age_s absent before the first good read,
// line absent before the poller starts.
std::string DiagnosticsPayload(const ModuleSnapshot& s, Clock::time_point now);

// The retained record of what one gateway owns at the broker: per module name, the retained topics
// it published (values, availability, diagnostics, discovery documents). Read back at the next
// start, so that what a removed module or entity left behind is cleared, and nothing of another
// gateway's.
using Owned = std::map<std::string, std::set<std::string>>;
std::string ManifestTopic(std::string_view prefix, std::string_view gatewayId);
std::string ManifestPayload(std::string_view gatewayId, const Owned& modules);
// Only what this gateway can have published for a module: topics below <prefix>/<module>/, and
// discovery documents of its own node ids. Nothing for a payload that is no manifest.
Owned ParseManifest(std::string_view payload, std::string_view prefix, std::string_view gatewayId);

} // namespace trivexd::mqtt
