/*
 * Simulates a module that answers one request at a time. Execute first brings the counters up to
 * the given time, then dispatches to the item and register handlers and shapes their result into a
 * reply. Time always comes in as an argument, so behaviour depends only on the calls and their
 * time points. Communication settings are written to stored_ and reach inForce_ only through a
 * restart.
 */
#include "ModuleModel.h"

#include <algorithm>

namespace qxsim {

using namespace qxproto;

namespace {

// Skips d[0], which carries the command in replies. The least significant byte comes first: 78 56
// 34 12 in d[1] to d[4] gives 0x12345678.
uint32_t Pack(const DataBytes& d) {
    return static_cast<uint32_t>(d[1]) | static_cast<uint32_t>(d[2]) << 8 |
           static_cast<uint32_t>(d[3]) << 16 | static_cast<uint32_t>(d[4]) << 24;
}

void Unpack(uint32_t v, DataBytes& d) {
    for (int i = 0; i < 4; ++i)
        d[static_cast<std::size_t>(i + 1)] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

ModuleModel::ModuleModel(Model model, std::string version, CommSettings settings, Clock::time_point now)
    : model_(model), version_(std::move(version)), stored_(settings), inForce_(settings), walkEpoch_(now),
      countEpoch_(now) {
    // Makes the version exactly four characters, padded with spaces or cut, to fill the four text
    // bytes of an identification reply.
    version_.resize(4, ' ');
}

void ModuleModel::SetRawInputs(uint32_t raw) {
    walking_ = false;
    raw_ = raw;
}

// The walk starts again at input 0, whatever its position was before.
void ModuleModel::ResumeWalking(Clock::time_point now) {
    walking_ = true;
    walkEpoch_ = now;
}

uint32_t ModuleModel::RawInputs(Clock::time_point now) const {
    if (!walking_)
        return raw_;
    // A time before the epoch counts as step 0, which also keeps the shift below from going
    // negative.
    auto steps = std::max<int64_t>(0, (now - walkEpoch_) / WalkPeriod);
    // One input is on at a time and the pattern repeats after 32 steps: step 33 gives bit 1, the
    // value 2.
    return 1u << (steps % 32);
}

void ModuleModel::AdvanceCounters(Clock::time_point now) {
    // Whole periods since the epoch; the counters that run now get every period not yet counted.
    int64_t periods = std::max<int64_t>(0, (now - countEpoch_) / CountPeriod);
    // If time goes backwards this is negative and nothing is counted, so no period is counted
    // twice.
    int64_t fresh = periods - periodsDone_;
    if (fresh <= 0)
        return;
    // Moves on even when no counter runs, so a counter started later does not catch up on the
    // periods it missed.
    periodsDone_ = periods;
    // Counter n gains n + 1 per period: after 5 new periods counter 0 has gained 5 and counter 1
    // has gained 10.
    for (int n = 0; n < CounterCount; ++n)
        if (runMask_ & (1u << n))
            counters_[static_cast<std::size_t>(n)] += static_cast<uint32_t>(fresh * (n + 1));
}

Reply ModuleModel::Execute(const Request& req, Clock::time_point now) {
    // Must come before the dispatch: elapsed periods belong to the old run mask, and a counter
    // written or cleared by this request must not receive them afterwards.
    AdvanceCounters(now);
    Reply rep;
    rep.address = req.address;
    DataBytes out{};
    bool restart = false;
    uint8_t st = MsOk;
    switch (req.command) {
    case CmdReadItem:
        st = ReadItem(req.parameter, out, now);
        break;
    case CmdWriteItem:
        st = WriteItem(req.parameter, req.data, now, restart);
        break;
    case CmdReadStatus:
        Unpack(status_, out);
        break;
    case CmdClearStatus:
        status_ = 0;
        break;
    case CmdReadRegister:
        st = ReadRegister(req.data, out);
        break;
    case CmdWriteRegister:
        st = WriteRegister(req.data, out);
        break;
    case CmdReadIdentification: {
        std::string text;
        // The name goes out in two halves, such as "QX-7" and "140C".
        if (req.parameter == IdentModelHigh)
            text = std::string(ModelName(model_).substr(0, 4));
        else if (req.parameter == IdentModelLow)
            text = std::string(ModelName(model_).substr(4, 4));
        else if (req.parameter == IdentVersion)
            text = version_;
        else
            st = MsUnknownItem;
        for (std::size_t i = 0; i < text.size() && i < 4; ++i)
            out[i + 1] = static_cast<uint8_t>(text[i]);
        break;
    }
    default:
        st = MsUnknownCommand;
        break;
    }
    if (st != MsOk)
        out = DataBytes{};
    // Set after the handlers, since the register handlers overwrite the whole of out. A failed
    // request thus returns the command followed by zeros.
    out[0] = req.command;
    rep.status = st;
    rep.data = out;
    // Done once the reply is complete. Counters, run mask and negation keep their values, and the
    // reset flag stays until a clear-status command.
    if (restart) {
        inForce_ = stored_;
        status_ |= StatusRST;
    }
    return rep;
}

uint8_t ModuleModel::ReadItem(uint8_t item, DataBytes& d, Clock::time_point now) {
    const bool counters = ModelHasCounters(model_);
    if (item == ItemInputs) {
        uint32_t neg = static_cast<uint32_t>(negation_[0]) | static_cast<uint32_t>(negation_[1]) << 8 |
                       static_cast<uint32_t>(negation_[2]) << 16 | static_cast<uint32_t>(negation_[3]) << 24;
        // A set negation bit inverts its input: raw 0x01 with negation 0x03 reads as 0x02.
        Unpack(RawInputs(now) ^ neg, d);
        return MsOk;
    }
    if (counters && item >= ItemCounterFirst && item <= ItemCounterLast) {
        Unpack(counters_[item - ItemCounterFirst], d);
        return MsOk;
    }
    if (counters && item == ItemCounterRun) {
        Unpack(runMask_, d);
        return MsOk;
    }
    // On a model without counters the clear item falls through to unknown, while restart is
    // write-only on every model.
    if ((counters && item == ItemCounterClear) || item == ItemRestart)
        return MsWriteOnly;
    return MsUnknownItem;
}

uint8_t ModuleModel::WriteItem(uint8_t item, const DataBytes& d, Clock::time_point, bool& restart) {
    const bool counters = ModelHasCounters(model_);
    if (item == ItemInputs)
        return MsReadOnly;
    if (item == ItemRestart) {
        // The comparison takes in all the data bytes, d[0] included.
        if (d != RestartPattern)
            return MsBadRestartPattern;
        // Only requests the restart; Execute carries it out.
        restart = true;
        return MsOk;
    }
    if (!counters)
        return MsUnknownItem;
    if (item >= ItemCounterFirst && item <= ItemCounterLast) {
        counters_[item - ItemCounterFirst] = Pack(d);
        return MsOk;
    }
    if (item == ItemCounterRun) {
        runMask_ = Pack(d);
        return MsOk;
    }
    if (item == ItemCounterClear) {
        // Each set bit clears the counter of that number, and the others keep their values.
        uint32_t mask = Pack(d);
        for (int n = 0; n < CounterCount; ++n)
            if (mask & (1u << n))
                counters_[static_cast<std::size_t>(n)] = 0;
        return MsOk;
    }
    return MsUnknownItem;
}

// The pointer leads into live state: a write to a negation byte affects the next input read, while
// one to a setting waits in stored_ for a restart.
uint8_t* ModuleModel::RegisterSlot(uint8_t reg) {
    switch (reg) {
    case RegDinNegation0:
        return &negation_[0];
    case RegDinNegation1:
        return &negation_[1];
    case RegDinNegation2:
        return &negation_[2];
    case RegDinNegation3:
        return &negation_[3];
    case RegProtocol:
        return &stored_.protocol;
    case RegParity:
        return &stored_.parity;
    case RegSpeed:
        return &stored_.speedCode;
    case RegAddress:
        return &stored_.address;
    default:
        return nullptr;
    }
}

uint8_t ModuleModel::ReadRegister(const DataBytes& in, DataBytes& out) {
    // The register number is sent twice, and two differing copies are refused.
    if (in[1] != in[2])
        return MsUnknownItem;
    const uint8_t* slot = RegisterSlot(in[1]);
    if (!slot)
        return MsUnknownItem;
    out = {0, in[1], in[1], *slot, *slot};
    return MsOk;
}

uint8_t ModuleModel::WriteRegister(const DataBytes& in, DataBytes& out) {
    if (in[1] != in[2])
        return MsUnknownItem;
    uint8_t* slot = RegisterSlot(in[1]);
    auto range = RegisterRangeOf(in[1]);
    if (!slot || !range)
        return MsUnknownItem;
    // The value is doubled as well; differing copies are reported as out of range and nothing is
    // stored.
    if (in[3] != in[4] || in[3] < range->lowest || in[3] > range->highest)
        return MsValueOutOfRange;
    *slot = in[3];
    // The reply repeats the request's data as confirmation.
    out = in;
    return MsOk;
}

} // namespace qxsim
