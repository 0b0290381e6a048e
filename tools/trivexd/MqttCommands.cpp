/*
 * Turns a message from the broker into a write request for one module's line, or into an immediate
 * refusal, and publishes the outcome as a result payload. Handle matches the topic, settles where
 * the answer goes, parses the command and submits it; the request's done callback answers later,
 * on whichever thread calls it. Both ways out pass through Channel, whose mutex guards the answer
 * function that Open sets and Close removes.
 */
#include "MqttCommands.h"

#include "MqttPayload.h"

namespace trivexd::mqtt {

// The answer function runs with the mutex held, so Close waits for a send in progress and none
// starts after it. That function must not call Open, Close or Send on the same channel, because
// the mutex is not recursive.
void MqttCommands::Channel::Send(const std::string& topic, const std::string& payload,
                                 const std::string& correlation) {
    std::lock_guard lock(mutex);
    if (answer)
        answer(topic, payload, correlation);
}

MqttCommands::MqttCommands(std::string prefix, std::vector<ModuleInfo> modules, Submit submit)
    : prefix_(std::move(prefix)), modules_(std::move(modules)), submit_(std::move(submit)) {}

void MqttCommands::Open(Answer answer) {
    std::lock_guard lock(channel_->mutex);
    channel_->answer = std::move(answer);
}

void MqttCommands::Close() {
    std::lock_guard lock(channel_->mutex);
    channel_->answer = nullptr;
}

std::string ResponseTopicFault(const Incoming& message, std::string_view prefix, std::string_view module) {
    if (!message.hasResponseTopic)
        return {};
    const std::string& t = message.responseTopic;
    if (t.empty())
        return "téma odpovědi je prázdné";
    if (t.find_first_of("+#") != std::string::npos)
        return "téma odpovědi obsahuje zástupný znak + nebo #";
    // Only the module's result subtree: never the gateway's own retained availability, values or
    // discovery, nor anything outside the prefix.
    const std::string own = ModuleTopic(prefix, module, "result");
    // The slash belongs to the comparison: with own "trivex/m1/result", "trivex/m1/result/a"
    // passes and "trivex/m1/results" does not.
    if (t != own && t.rfind(own + "/", 0) != 0)
        return "téma odpovědi „" + t + "“ leží mimo " + own + " a jeho podúrovně";
    return {};
}

void MqttCommands::Handle(const Incoming& message) {
    // A retained command would run again on every reconnect; an empty retained message is how a
    // client deletes one stored at the broker. The subscription keeps the flag on live delivery.
    if (message.retain)
        return;
    std::string_view topic(message.topic);
    const std::string head = prefix_ + "/";
    if (topic.substr(0, head.size()) != head)
        return;
    topic.remove_prefix(head.size());
    const auto slash = topic.find('/');
    if (slash == std::string_view::npos)
        return;
    // For "trivex/m1/set/a/b" under prefix "trivex", name is "m1" and path below becomes "a/b".
    // The views point into message.topic, so what the callback needs later is copied into strings.
    const std::string_view name = topic.substr(0, slash);
    std::string_view rest = topic.substr(slash + 1);
    if (rest.substr(0, 4) != "set/")
        return;
    const std::string path(rest.substr(4));
    std::size_t module = modules_.size();
    for (std::size_t i = 0; i < modules_.size(); ++i)
        if (modules_[i].name == name)
            module = i;
    // Another gateway on the same broker and prefix may own that module.
    if (module == modules_.size())
        return;

    // An unusable response topic does not stop the command: the answer goes to the module's own
    // result topic and carries the reason along.
    const std::string ignored = ResponseTopicFault(message, prefix_, name);
    const std::string responseTopic = message.hasResponseTopic && ignored.empty()
                                          ? message.responseTopic
                                          : ModuleTopic(prefix_, name, "result");
    const std::string& correlation = message.correlation;
    const ParsedCommand parsed = ParseCommand(path, message.payload);
    auto refuse = [&](ResultCode code, const std::string& why) {
        channel_->Send(responseTopic, ResultPayload(path, parsed.id, code, 0, why, ignored), correlation);
    };
    // Checked before the parse result, so a module without writes answers Refused even to a
    // malformed command.
    if (!modules_[module].writes)
        return refuse(ResultCode::Refused, WritesRefused(modules_[module].name));
    if (!parsed.command)
        return refuse(ResultCode::Invalid, parsed.error);
    if (!submit_)
        return refuse(ResultCode::Stopped, "brána nepřijímá zápisy");
    WriteRequest request;
    request.module = module;
    request.ops.push_back(*parsed.command);
    // The callback can outlive both the message and this object, so it holds copies and only a
    // weak reference to the channel. Once the channel is gone, lock() yields null and the result
    // is dropped.
    request.done = [weak = std::weak_ptr<Channel>(channel_), responseTopic, path, id = parsed.id, correlation,
                    ignored](const WriteResult& r) {
        if (auto channel = weak.lock())
            channel->Send(responseTopic,
                          ResultPayload(path, id, FromOutcome(r.outcome), r.status, r.text, ignored),
                          correlation);
    };
    submit_(std::move(request));
}

} // namespace trivexd::mqtt
