// A module scripted through the test driver libraries in the Quilink-2 layout: each request is
// logged as {command, parameter, D1..D5}; words and failures are answered by command and
// parameter. Header-only; link testdrv_control.
#pragma once

#include "TestDriverControl.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace testutil {

using Request = std::array<int, 7>; // command, parameter, D1..D5

inline Request Req(int command, int parameter, std::array<int, 5> d = {}) {
    return {command, parameter, d[0], d[1], d[2], d[3], d[4]};
}

class ScriptedModule {
  public:
    ScriptedModule() {
        testdrv::SetSendHandler([this](const testdrv::Call& call) { return Answer(call); });
    }
    ~ScriptedModule() { testdrv::SetSendHandler({}); }
    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    // Reply D2..D5 of a read, least significant first.
    void SetWord(int command, int parameter, uint32_t word) { words[{command, parameter}] = word; }
    void SetBytes(int command, int parameter, std::array<uint8_t, 4> d) {
        SetWord(command, parameter, d[0] | d[1] << 8 | d[2] << 16 | uint32_t{d[3]} << 24);
    }
    // The request answers with this driver result (and status) instead.
    void Fail(int command, int parameter, int32_t result) { failures[{command, parameter}] = result; }
    // Runs inside the exchange of every request, after it is logged.
    std::function<void(const Request&)> onRequest;

    std::vector<Request> log;

  private:
    testdrv::SendReply Answer(const testdrv::Call& call) {
        Request r{};
        for (int i = 0; i < 7 && i + 1 < static_cast<int>(call.request.size()); ++i)
            r[i] = call.request[i + 1];
        log.push_back(r);
        if (onRequest)
            onRequest(r);
        const std::pair<int, int> key{r[0], r[1]};
        if (auto f = failures.find(key); f != failures.end())
            return testdrv::FailedReply(f->second, f->second);
        const uint32_t w = words.count(key) ? words[key] : 0;
        return testdrv::QuilinkReply(0,
                                     {static_cast<int32_t>(w & 0xFF), static_cast<int32_t>(w >> 8 & 0xFF),
                                      static_cast<int32_t>(w >> 16 & 0xFF), static_cast<int32_t>(w >> 24)});
    }

    std::map<std::pair<int, int>, uint32_t> words;
    std::map<std::pair<int, int>, int32_t> failures;
};

} // namespace testutil
