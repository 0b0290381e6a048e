// Commands that arrive on <prefix>/<module>/set/<path>: parsed, refused or handed to the module's
// line, and answered once on the result topic (or the MQTT 5 response topic) with the request's
// correlation data. Free of libmosquitto: messages come in as Incoming, answers go out through a
// function.
#pragma once

#include "MqttLink.h"
#include "WriteQueue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trivexd::mqtt {

struct ModuleInfo {
    std::string name;    // topic level; the configuration's module name
    bool writes = false; // commands accepted
};

// Why a request's MQTT 5 response topic is not used (Czech), empty when it is usable or absent. Only
// <prefix>/<module>/result and the levels below it are: the gateway's other topics hold retained
// state that an answer must not overwrite, and a topic outside the prefix is another system's.
std::string ResponseTopicFault(const Incoming& message, std::string_view prefix, std::string_view module);

class MqttCommands {
  public:
    // Hands a write to the module's line; request.done is called exactly once, on any thread.
    using Submit = std::function<void(WriteRequest request)>;
    using Answer = std::function<void(const std::string& topic, const std::string& payload,
                                      const std::string& correlation)>;

    MqttCommands(std::string prefix, std::vector<ModuleInfo> modules, Submit submit);
    MqttCommands(const MqttCommands&) = delete;
    MqttCommands& operator=(const MqttCommands&) = delete;

    // Answers go out through answer until Close.
    void Open(Answer answer);
    // Results that come back from a line later go nowhere; a closed channel can outlive this object.
    void Close();

    void Handle(const Incoming& message);

  private:
    struct Channel {
        std::mutex mutex;
        Answer answer;
        void Send(const std::string& topic, const std::string& payload, const std::string& correlation);
    };

    const std::string prefix_;
    const std::vector<ModuleInfo> modules_;
    Submit submit_;
    std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
};

} // namespace trivexd::mqtt
