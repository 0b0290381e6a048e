#include "MqttCommands.h"

#include "MqttPayload.h"

namespace trivexd::mqtt {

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

void MqttCommands::Handle(const Incoming& message) {
    // A retained command would run again on every reconnect.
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

    const std::string responseTopic =
        message.responseTopic.empty() ? ModuleTopic(prefix_, name, "result") : message.responseTopic;
    const std::string& correlation = message.correlation;
    const ParsedCommand parsed = ParseCommand(path, message.payload);
    auto refuse = [&](ResultCode code, const std::string& why) {
        channel_->Send(responseTopic, ResultPayload(path, parsed.id, code, 0, why), correlation);
    };
    if (!modules_[module].writes)
        return refuse(ResultCode::Refused,
                      "zápis do modulu „" + modules_[module].name + "“ konfigurace nepovoluje");
    if (!parsed.command)
        return refuse(ResultCode::Invalid, parsed.error);
    if (!submit_)
        return refuse(ResultCode::Stopped, "brána nepřijímá zápisy");
    WriteRequest request;
    request.module = module;
    request.ops.push_back(*parsed.command);
    request.done = [weak = std::weak_ptr<Channel>(channel_), responseTopic, path, id = parsed.id,
                    correlation](const WriteResult& r) {
        if (auto channel = weak.lock())
            channel->Send(responseTopic, ResultPayload(path, id, FromOutcome(r.outcome), r.status, r.text),
                          correlation);
    };
    submit_(std::move(request));
}

} // namespace trivexd::mqtt
