// The state of one virtual QX-714xC module and its answer to a module command, free of any
// transport so that it can be tested with chosen points in time.
#pragma once

#include "qxproto/Frames.h"
#include "qxproto/QxModule.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace qxsim {

using Clock = std::chrono::steady_clock;

// The communication settings the module listens with.
struct CommSettings {
    uint8_t address = qxproto::DefaultAddress;
    uint8_t speedCode = qxproto::DefaultSpeedCode;
    uint8_t parity = qxproto::DefaultParity;
    uint8_t protocol = qxproto::DefaultProtocol;
    bool operator==(const CommSettings&) const = default;
};

class ModuleModel {
  public:
    // Counter n advances by n + 1 each CountPeriod while it runs; the walking input bit moves on
    // each WalkPeriod.
    static constexpr std::chrono::milliseconds CountPeriod{100};
    static constexpr std::chrono::milliseconds WalkPeriod{500};

    ModuleModel(qxproto::Model model, std::string version, CommSettings settings, Clock::time_point now);

    // Carries out one command (whatever its address) and gives the reply. A restart changes the
    // settings in force only after this returns, so the caller still answers with the old ones.
    qxproto::Reply Execute(const qxproto::Request& req, Clock::time_point now);

    const CommSettings& InForce() const { return inForce_; }
    qxproto::Model GetModel() const { return model_; }

    // Raw inputs before negation. Setting them stops the walking pattern.
    void SetRawInputs(uint32_t raw);
    void ResumeWalking(Clock::time_point now);
    uint32_t RawInputs(Clock::time_point now) const;
    void SetStatusBits(uint32_t bits) { status_ |= bits; }
    uint32_t Status() const { return status_; }

  private:
    void AdvanceCounters(Clock::time_point now);
    uint8_t ReadItem(uint8_t item, qxproto::DataBytes& d, Clock::time_point now);
    uint8_t WriteItem(uint8_t item, const qxproto::DataBytes& d, Clock::time_point now, bool& restart);
    uint8_t ReadRegister(const qxproto::DataBytes& in, qxproto::DataBytes& out);
    uint8_t WriteRegister(const qxproto::DataBytes& in, qxproto::DataBytes& out);
    uint8_t* RegisterSlot(uint8_t reg);

    qxproto::Model model_;
    std::string version_;
    CommSettings stored_;  // registers 63, 62, 60, 59 as written
    CommSettings inForce_; // taken from stored_ at a restart
    std::array<uint8_t, 4> negation_{};
    uint32_t status_ = qxproto::StatusPWR;

    bool walking_ = true;
    uint32_t raw_ = 0;
    Clock::time_point walkEpoch_;

    std::array<uint32_t, qxproto::CounterCount> counters_{};
    uint32_t runMask_ = 0;
    Clock::time_point countEpoch_;
    int64_t periodsDone_ = 0;
};

} // namespace qxsim
