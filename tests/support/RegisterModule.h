// A module with configuration registers behind the scriptable test libraries, in either protocol's
// layout. It can be told to fail one request (driver code 5), to misreport one register read (one
// more than stored), and to run a step inside a chosen request. Header-only; link testdrv_control.
#pragma once

#include "TestDriverControl.h"
#include "drivers/Kdrv410.h"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testutil {

// The eight module bytes of a request, whichever protocol carried them.
struct RegisterRequest {
    int command = -1;
    int parameter = -1;
    std::vector<int32_t> d; // D1..D5

    explicit RegisterRequest(const testdrv::Call& call) {
        const size_t first = call.kind == 5 ? 4 : 0;
        command = call.request.at(first + 1);
        parameter = call.request.at(first + 2);
        d.assign(call.request.begin() + static_cast<long>(first) + 3,
                 call.request.begin() + static_cast<long>(first) + 8);
    }
    // "read 63", "write 63 7", "item 255": what a trace of the module shows.
    std::string Text() const {
        if (command == ReadRegister)
            return "read " + std::to_string(d[1]);
        if (command == WriteRegister)
            return "write " + std::to_string(d[1]) + " " + std::to_string(d[3]);
        return "item " + std::to_string(parameter);
    }
};

class RegisterModule {
  public:
    // onRequest sees each request before it is answered.
    explicit RegisterModule(std::function<void(const RegisterRequest&)> onRequest = {})
        : onRequest_(std::move(onRequest)) {
        testdrv::SetSendHandler([this](const testdrv::Call& call) { return Answer(call); });
    }
    ~RegisterModule() { testdrv::SetSendHandler({}); }
    RegisterModule(const RegisterModule&) = delete;
    RegisterModule& operator=(const RegisterModule&) = delete;

    std::map<int, int> registers;
    int failAt = -1;      // index of the request that fails
    int misreportAt = -1; // index of a register read that answers one more than stored
    int duringAt = -1;    // index of the request inside which during runs
    std::function<void()> during;
    std::vector<RegisterRequest> requests;

  private:
    testdrv::SendReply Answer(const testdrv::Call& call) {
        const RegisterRequest r = requests.emplace_back(call);
        const int index = static_cast<int>(requests.size()) - 1;
        if (onRequest_)
            onRequest_(r);
        std::array<int32_t, 5> d{};
        if (r.command == ReadRegister)
            d[3] = (registers[r.d[1]] + (index == misreportAt ? 1 : 0)) & 0xFF;
        else if (r.command == WriteRegister)
            registers[r.d[1]] = r.d[3];
        if (index == duringAt && during)
            during();
        if (index == failAt)
            return testdrv::FailedReply(5, 0);
        const std::vector<int32_t> rest{d[1], d[2], d[3], d[4]};
        return call.kind == 5 ? testdrv::ModbusReply(d[0], rest) : testdrv::QuilinkReply(d[0], rest);
    }

    std::function<void(const RegisterRequest&)> onRequest_;
};

} // namespace testutil
