// Topic names and message bodies of the MQTT side: pure functions, so that every byte a subscriber
// sees can be checked without a broker.
#pragma once

#include "MqttTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trivexd::mqtt {

// A name usable as one topic level: not empty, no '/', '+', '#' or NUL.
bool ValidTopicLevel(std::string_view name);

std::string ModuleTopic(std::string_view prefix, std::string_view module, std::string_view leaf);
std::string GatewayAvailabilityTopic(std::string_view prefix);
// The filter that catches every command for this gateway's prefix.
std::string CommandFilter(std::string_view prefix);

// {"raw":5,"bits":{"din0":true,"din1":false,...,"din31":false}}
std::string InputsPayload(uint32_t inputs);
// {"counters":[c0,...,c31],"running":{"cnt0":true,...},"run_raw":mask}
std::string CountersPayload(const ModuleState& s);
// {"raw":N,"bits":{"bit0":...,"bit31":...}}
std::string StatusPayload(uint32_t status);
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
    std::string clientId;        // keeps two gateways' entities apart
    std::string module;
    ModuleState state; // identification and whether it has counters
};
// One retained config document per entity: a binary sensor per input, a sensor per counter and a
// binary sensor per status bit, all with the module's and the gateway's availability and one
// device entry.
std::vector<Message> DiscoveryDocuments(const DiscoveryContext& c);

// A command as it arrived on <prefix>/<module>/set/<path>.
struct ParsedCommand {
    std::optional<Command> command; // empty: malformed, error says why
    std::string error;              // Czech, for the requester
    std::string id;                 // the payload's "id" as JSON text, empty when none
};
ParsedCommand ParseCommand(std::string_view path, std::string_view payload);

enum class ResultCode { Done, Error, Mismatch, Refused, Invalid, Stopped, Busy, Expired };
const char* ResultName(ResultCode code);
ResultCode FromOutcome(Outcome outcome);
// {"command":"counter/3/preset","result":"done","id":...,"status":0,"message":"..."}
std::string ResultPayload(std::string_view path, const std::string& id, ResultCode code, int status,
                          std::string_view message);

} // namespace trivexd::mqtt
