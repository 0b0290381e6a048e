#include "RegisterMap.h"

namespace trivexd::map {
namespace {

// 32-bit values take two registers, the high word at the lower address.
void Put32(uint16_t* at, uint32_t v) {
    at[0] = static_cast<uint16_t>(v >> 16);
    at[1] = static_cast<uint16_t>(v);
}

uint32_t Get32(const std::vector<uint16_t>& words, std::size_t i) {
    return uint32_t{words[i]} << 16 | words[i + 1];
}

bool Inside(const Request& r, int tableSize) {
    return r.count >= 1 && r.address + r.count <= tableSize;
}

Decision Exception(uint8_t code) {
    return Decision{code, false, {}};
}

} // namespace

bool ParsePdu(std::span<const uint8_t> pdu, Request& r) {
    if (pdu.size() < 5)
        return false;
    r = Request{};
    r.function = pdu[0];
    r.address = static_cast<uint16_t>(pdu[1] << 8 | pdu[2]);
    const uint16_t word = static_cast<uint16_t>(pdu[3] << 8 | pdu[4]);
    switch (r.function) {
    case 1:
    case 2:
    case 3:
    case 4:
        r.count = word;
        return true;
    case 5:
    case 6:
        r.count = 1;
        r.values = {word};
        return true;
    case 15: {
        r.count = word;
        if (pdu.size() < 6 || pdu[5] != (word + 7) / 8 || pdu.size() < 6u + pdu[5])
            return false;
        for (uint16_t i = 0; i < word; ++i)
            r.values.push_back(pdu[6 + i / 8] >> (i % 8) & 1u);
        return true;
    }
    case 16: {
        r.count = word;
        if (pdu.size() < 6 || pdu[5] != 2 * word || pdu.size() < 6u + pdu[5])
            return false;
        for (uint16_t i = 0; i < word; ++i)
            r.values.push_back(static_cast<uint16_t>(pdu[6 + 2 * i] << 8 | pdu[7 + 2 * i]));
        return true;
    }
    default:
        return true;
    }
}

Decision Decide(const Request& r, bool writesEnabled, bool online) {
    switch (r.function) {
    case 1:
        if (r.count > 2000 || !Inside(r, kCoils))
            return Exception(kIllegalAddress);
        break;
    case 2:
        if (r.count > 2000 || !Inside(r, kDiscreteInputs))
            return Exception(kIllegalAddress);
        break;
    case 3:
        if (r.count > 125 || !Inside(r, kHoldingRegisters))
            return Exception(kIllegalAddress);
        break;
    case 4: {
        if (r.count > 125 || !Inside(r, kInputRegisters))
            return Exception(kIllegalAddress);
        const bool diagnostic = r.address >= kIrOnline && r.address + r.count <= kIrLastError + 1;
        if (!online && !diagnostic)
            return Exception(kTargetFailed);
        return {};
    }
    case 5:
    case 15: {
        if (!Inside(r, kCoils) || r.values.size() != r.count)
            return Exception(kIllegalAddress);
        if (!writesEnabled)
            return Exception(kIllegalFunction);
        if (r.function == 5 && r.values[0] != 0xFF00 && r.values[0] != 0)
            return Exception(kIllegalValue);
        Decision d{0, true, {}};
        WriteOp run{WriteKind::RunBits, 0, 0, 0};
        uint32_t clear = 0;
        bool status = false;
        for (uint16_t i = 0; i < r.count; ++i) {
            const int coil = r.address + i;
            const bool on = r.values[i] != 0;
            if (coil < kCoilClear) {
                run.mask |= uint32_t{1} << coil;
                if (on)
                    run.value |= uint32_t{1} << coil;
            } else if (coil < kCoilStatusClear) {
                if (on)
                    clear |= uint32_t{1} << (coil - kCoilClear);
            } else {
                status = status || on;
            }
        }
        if (run.mask)
            d.ops.push_back(run);
        if (clear)
            d.ops.push_back({WriteKind::Clear, clear, 0, 0});
        if (status)
            d.ops.push_back({WriteKind::StatusClear, 0, 0, 0});
        if (!online)
            return Exception(kTargetFailed);
        return d;
    }
    case 6:
    case 16: {
        if (!Inside(r, kHoldingRegisters) || r.values.size() != r.count)
            return Exception(kIllegalAddress);
        if (!writesEnabled)
            return Exception(kIllegalFunction);
        // Every value is 32 bits wide: half of one would leave the module with a value nobody wrote.
        if (r.address % 2 != 0 || r.count % 2 != 0)
            return Exception(kIllegalValue);
        Decision d{0, true, {}};
        for (uint16_t i = 0; i < r.count; i += 2) {
            const int reg = r.address + i;
            const uint32_t v = Get32(r.values, i);
            if (reg == kHrNegation)
                d.ops.push_back({WriteKind::Negation, 0, v, 0});
            else
                d.ops.push_back({WriteKind::Preset, 0, v, (reg - kHrPresets) / 2});
        }
        if (!online)
            return Exception(kTargetFailed);
        return d;
    }
    default:
        return Exception(kIllegalFunction);
    }
    if (!online)
        return Exception(kTargetFailed);
    return {};
}

void Fill(const ModuleSnapshot& s, Clock::time_point now, Tables& t) {
    for (int i = 0; i < kDiscreteInputs; ++i)
        t.discreteInputs[static_cast<std::size_t>(i)] = s.inputs >> i & 1u;
    t.coils.fill(0);
    for (int i = 0; i < kCounters; ++i)
        t.coils[static_cast<std::size_t>(kCoilRun + i)] = s.runMask >> i & 1u;
    uint16_t* ir = t.inputRegisters.data();
    Put32(ir + kIrInputs, s.inputs);
    for (int i = 0; i < kCounters; ++i)
        Put32(ir + kIrCounters + 2 * i, s.counters[static_cast<std::size_t>(i)]);
    Put32(ir + kIrStatus, s.status);
    ir[kIrOnline] = s.online ? 1 : 0;
    Put32(ir + kIrAge, DataAgeMs(s, now));
    ir[kIrLastError] = s.lastError;
    ir[kIrCommSettings + 0] = s.comm.address;
    ir[kIrCommSettings + 1] = s.comm.speedCode;
    ir[kIrCommSettings + 2] = s.comm.parity;
    ir[kIrCommSettings + 3] = s.comm.protocol;
    Put32(ir + kIrCountersAge, AgeMs(s.countersReadAt, now));
    uint16_t* hr = t.holdingRegisters.data();
    Put32(hr + kHrNegation, s.negation);
    for (int i = 0; i < kCounters; ++i)
        Put32(hr + kHrPresets + 2 * i, s.presets[static_cast<std::size_t>(i)]);
}

uint8_t WriteException(WriteOutcome outcome) {
    switch (outcome) {
    case WriteOutcome::Busy:
        return kDeviceBusy;
    case WriteOutcome::Expired:
        return kTargetFailed;
    default:
        return kDeviceFailure;
    }
}

} // namespace trivexd::map
