/*
 * Translates between Modbus PDUs and a module's snapshot, keeping no state between calls. ParsePdu
 * turns the bytes into a Request, and Decide turns that into an exception, a read, an
 * identification or an ordered list of writes. Fill lays the snapshot out in the tables that reads
 * are answered from, IdentityPdu builds the identification reply, and WriteException gives the
 * code for a write that was not done. Decide relies on ParsePdu: unless malformed is set, a write
 * request holds exactly count values. Decide and Fill must keep using the same layout constants,
 * or a write would land elsewhere than its value is read.
 */
#include "RegisterMap.h"

#include "qxproto/QxModule.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <string_view>
#include <utility>

namespace trivexd::map {
namespace {

// 32-bit values take two registers, the high word at the lower address.
void Put32(uint16_t* at, uint32_t v) {
    // 0x00012345 becomes 0x0001, then 0x2345.
    at[0] = static_cast<uint16_t>(v >> 16);
    at[1] = static_cast<uint16_t>(v);
}

// Reads words[i + 1] too, so i must not be the last index; Decide refuses odd counts before it
// gets here.
uint32_t Get32(const std::vector<uint16_t>& words, std::size_t i) {
    return uint32_t{words[i]} << 16 | words[i + 1];
}

// An age in a 32-bit register pair: 4294967295 says "never", so a longer age stops one short of it
// (docs/gateway.md).
uint32_t AgeWord(std::optional<int64_t> age) {
    // The minimum is taken in 64 bits, before the cast, so that a very long age cannot wrap round
    // to a short one.
    constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();
    return age ? static_cast<uint32_t>(std::min<int64_t>(*age, kNever - 1)) : kNever;
}

Decision Exception(uint8_t code) {
    return Decision{code, false, false, {}};
}

} // namespace

bool ParsePdu(std::span<const uint8_t> pdu, Request& r) {
    // Clears what an earlier parse left in r. A malformed request still keeps its function code,
    // because Decide chooses the exception by function first.
    r = Request{};
    const auto malformed = [&r] {
        r.malformed = true;
        return false;
    };
    if (pdu.empty())
        return malformed();
    r.function = pdu[0];
    // Big-endian, as Modbus sends words. It does no bounds check: each case tests the PDU's length
    // before calling it.
    const auto word = [&pdu](std::size_t i) { return static_cast<uint16_t>(pdu[i] << 8 | pdu[i + 1]); };
    switch (r.function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        if (pdu.size() != 5)
            return malformed();
        r.address = word(1);
        r.count = word(3);
        // Functions 5 and 6 carry their value where the others carry a quantity. Moving it to
        // values with a count of 1 lets Decide check ranges the same way for all of them.
        if (r.function >= 5) {
            r.values = {r.count};
            r.count = 1;
        }
        return true;
    case 15:
    case 16: {
        if (pdu.size() < 6)
            return malformed();
        r.address = word(1);
        r.count = word(3);
        // Ten coils need (10 + 7) / 8 = 2 bytes, three registers need 6. The byte count field
        // holds at most 255, so a larger quantity cannot match it and the loop below stays short.
        // A quantity of 0 with no data passes here and is refused by Decide.
        const std::size_t bytes = r.function == 15 ? (r.count + 7u) / 8 : 2u * r.count;
        if (pdu[5] != bytes || pdu.size() != 6 + bytes)
            return malformed();
        // Coils are packed lowest bit first: the value at i = 9 is bit 1 of pdu[7].
        for (uint16_t i = 0; i < r.count; ++i)
            r.values.push_back(r.function == 15 ? pdu[6 + i / 8] >> (i % 8) & 1u : word(6 + 2 * i));
        return true;
    }
    case kReportServerId:
        return pdu.size() == 1 || malformed();
    case kEncapsulated:
        if (pdu.size() < 2)
            return malformed();
        r.meiType = pdu[1];
        // Other MEI types are not malformed, only unsupported; Decide answers them with 0x01.
        if (r.meiType != kMeiDeviceId)
            return true;
        if (pdu.size() != 4)
            return malformed();
        r.idCode = pdu[2];
        r.objectId = pdu[3];
        return true;
    default:
        return true;
    }
}

Decision Decide(const Request& r, bool writesEnabled, bool online) {
    int table = 0;
    unsigned most = 0; // the largest quantity the function allows
    bool write = false;
    switch (r.function) {
    case 1:
        table = kCoils;
        most = 2000;
        break;
    case 2:
        table = kDiscreteInputs;
        most = 2000;
        break;
    case 3:
        table = kHoldingRegisters;
        most = 125;
        break;
    case 4:
        table = kInputRegisters;
        most = 125;
        break;
    case 5:
    case 15:
        table = kCoils;
        most = r.function == 5 ? 1 : 1968;
        write = true;
        break;
    case 6:
    case 16:
        table = kHoldingRegisters;
        most = r.function == 6 ? 1 : 123;
        write = true;
        break;
    case kReportServerId:
        return r.malformed ? Exception(kIllegalValue) : Decision{0, false, true, {}};
    case kEncapsulated:
        // A PDU that ends before the MEI type leaves meiType at 0 and malformed set. It goes on to
        // the next check and gets 0x03 for its length instead of 0x01 for an unknown type.
        if (r.meiType != kMeiDeviceId && !(r.malformed && r.meiType == 0))
            return Exception(kIllegalFunction);
        if (r.malformed || r.idCode < 1 || r.idCode > 4)
            return Exception(kIllegalValue);
        // Individual access names one object; the stream codes start over at 0 for an unknown one.
        if (r.idCode == 4 && r.objectId >= kDeviceIdObjects)
            return Exception(kIllegalAddress);
        return Decision{0, false, true, {}};
    default:
        return Exception(kIllegalFunction);
    }
    // Comes before the length and quantity checks, so with writes disabled even a malformed write
    // gets 0x01.
    if (write && !writesEnabled)
        return Exception(kIllegalFunction);
    // Must stay ahead of the look at values[0] below: a malformed request may have no values at
    // all.
    if (r.malformed || r.count < 1 || r.count > most)
        return Exception(kIllegalValue);
    if (r.function == 5 && r.values[0] != 0xFF00 && r.values[0] != 0)
        return Exception(kIllegalValue);
    // The sum is an int, so address 65535 with count 1 gives 65536 and does not wrap to 0. For the
    // 65 coils, address 64 with count 1 is the last that fits.
    if (r.address + r.count > table)
        return Exception(kIllegalAddress);
    if (r.function == 4) {
        const auto within = [&r](int first, int end) {
            return r.address >= first && r.address + r.count <= end;
        };
        // The whole read must lie within one of the two ranges. Offline, registers 68 to 71 are
        // answered, but a read of five from 68 also takes in register 72 and gets 0x0B.
        const bool diagnostic = within(kIrOnline, kIrLastError + 1) || within(kIrStateAge, kInputRegisters);
        return online || diagnostic ? Decision{} : Exception(kTargetFailed);
    }
    if (!write)
        return online ? Decision{} : Exception(kTargetFailed);
    if (r.function == 6 || r.function == 16) {
        // Every value is 32 bits wide: half of one would leave the module with a value nobody wrote.
        if (r.address % 2 != 0 || r.count % 2 != 0)
            return Exception(kIllegalValue);
        if (!online)
            return Exception(kTargetFailed);
        // Each register pair becomes one operation, in address order, so i steps by two.
        Decision d{0, true, false, {}};
        for (uint16_t i = 0; i < r.count; i += 2) {
            const int reg = r.address + i;
            const uint32_t v = Get32(r.values, i);
            // Registers 0 and 1 are the negation. After them, register 6 gives preset (6 - 2) / 2
            // = 2.
            if (reg == kHrNegation)
                d.ops.push_back({WriteKind::Negation, 0, v, 0});
            else
                d.ops.push_back({WriteKind::Preset, 0, v, (reg - kHrPresets) / 2});
        }
        return d;
    }
    if (!online)
        return Exception(kTargetFailed);
    Decision d{0, true, false, {}};
    // The coils are gathered into at most one operation of each kind. Writing 1, 0, 1, 1 from coil
    // 30 gives a run mask of 0xC0000000 with value 0x40000000, and a clear mask of 0x3.
    WriteOp run{WriteKind::RunBits, 0, 0, 0};
    uint32_t clear = 0;
    bool status = false;
    for (uint16_t i = 0; i < r.count; ++i) {
        const int coil = r.address + i;
        const bool on = r.values[i] != 0;
        if (coil < kCoilClear) {
            // The mask marks the coils the request names, on or off, so that switching one off is
            // carried out and the unnamed ones can be told apart.
            run.mask |= uint32_t{1} << coil;
            if (on)
                run.value |= uint32_t{1} << coil;
        } else if (coil < kCoilStatusClear) {
            // Clear coils act only when written as 1; a 0 asks for nothing.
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
    // The order is fixed: run bits, clears, status clear. A request that writes only zeros to
    // clear coils ends with write set and no operations, which the caller must take as nothing to
    // send.
    if (status)
        d.ops.push_back({WriteKind::StatusClear, 0, 0, 0});
    return d;
}

std::vector<uint8_t> IdentityPdu(const Request& r, const ModuleSnapshot& s, uint8_t unit) {
    // The cut keeps the one-byte lengths below in range: function 17 counts at most 2 + 200 bytes.
    const std::string_view name = std::string_view(s.moduleName).substr(0, 200);
    if (r.function == kReportServerId) {
        // Server id: the unit id; run indicator: whether the module answers; then its identification.
        std::vector<uint8_t> pdu = {kReportServerId, 0, unit, static_cast<uint8_t>(s.online ? 0xFF : 0x00)};
        pdu.insert(pdu.end(), name.begin(), name.end());
        // Fills in the byte count left as 0 above: everything after the count byte itself, that is
        // unit id, run indicator and name.
        pdu[1] = static_cast<uint8_t>(pdu.size() - 2);
        return pdu;
    }
    if (name.empty())
        return {};
    const auto [product, revision] = qxproto::SplitIdentificationText(name);
    const std::string_view objects[kDeviceIdObjects] = {kVendorName, product, revision};
    // The fallback to 0 serves the stream codes, as Decide has already refused an unknown object
    // for code 4. It also keeps first from passing last, so the object count below cannot
    // underflow.
    uint8_t first = r.objectId < kDeviceIdObjects ? r.objectId : 0;
    // A stream from object 1 returns objects 1 and 2; code 4 returns the named one alone.
    const uint8_t last = r.idCode == 4 ? first : kDeviceIdObjects - 1;
    // Conformity 0x81: basic objects, by stream and one by one; higher codes are answered at this
    // level. All of them fit one reply: nothing more follows.
    std::vector<uint8_t> pdu = {
        kEncapsulated, kMeiDeviceId, r.idCode, 0x81, 0x00, 0x00, static_cast<uint8_t>(last - first + 1)};
    for (; first <= last; ++first) {
        pdu.push_back(first);
        pdu.push_back(static_cast<uint8_t>(objects[first].size()));
        pdu.insert(pdu.end(), objects[first].begin(), objects[first].end());
    }
    return pdu;
}

void Fill(const ModuleSnapshot& s, Clock::time_point now, Tables& t) {
    for (int i = 0; i < kDiscreteInputs; ++i)
        t.discreteInputs[static_cast<std::size_t>(i)] = s.inputs >> i & 1u;
    // Clear and status-clear coils are commands without a state, so they read as 0; only the run
    // coils are then set from the snapshot.
    t.coils.fill(0);
    for (int i = 0; i < kCounters; ++i)
        t.coils[static_cast<std::size_t>(kCoilRun + i)] = s.runMask >> i & 1u;
    uint16_t* ir = t.inputRegisters.data();
    Put32(ir + kIrInputs, s.inputs);
    for (int i = 0; i < kCounters; ++i)
        Put32(ir + kIrCounters + 2 * i, s.counters[static_cast<std::size_t>(i)]);
    Put32(ir + kIrStatus, s.status);
    ir[kIrOnline] = s.online ? 1 : 0;
    Put32(ir + kIrAge, AgeWord(DataAgeMs(s, now)));
    ir[kIrLastError] = s.lastError;
    ir[kIrCommSettings + 0] = s.comm.address;
    ir[kIrCommSettings + 1] = s.comm.speedCode;
    ir[kIrCommSettings + 2] = s.comm.parity;
    ir[kIrCommSettings + 3] = s.comm.protocol;
    Put32(ir + kIrCountersAge, AgeWord(AgeMs(s.countersReadAt, now)));
    const std::optional<int64_t> stateMs = AgeMs(s.stateSince, now);
    // Divided before AgeWord, so the limit applies to seconds: 90500 ms reads as 90. An unknown
    // time stays "never".
    Put32(ir + kIrStateAge, AgeWord(stateMs ? std::optional<int64_t>(*stateMs / 1000) : std::nullopt));
    // Without line figures these registers are left as they were in t; freshly made Tables hold
    // zeros.
    if (const LineHealth* line = s.line.get()) {
        // The counts wrap at 32 bits: 4294967297 reads as 1.
        const auto low = [](const std::atomic<uint64_t>& n) { return static_cast<uint32_t>(n.load()); };
        Put32(ir + kIrLineExchanges, low(line->exchanges));
        Put32(ir + kIrLineTimeouts, low(line->timeouts));
        Put32(ir + kIrLineFrameErrors, low(line->frameErrors));
        Put32(ir + kIrLineRetries, low(line->retries));
        Put32(ir + kIrLineWritesDone, low(line->writesDone));
        Put32(ir + kIrLineWritesFailed, low(line->writesFailed));
        // Saturates where a plain cast would wrap: 70000 queued writes read as 65535, not 4464.
        ir[kIrLineWritesQueued] =
            static_cast<uint16_t>(std::min<uint32_t>(line->writesQueued.load(), 0xFFFF));
        // 32 bits of milliseconds: 49.7 days, and then the largest.
        const auto ms = [](std::chrono::microseconds us) {
            return static_cast<uint32_t>(
                std::min<int64_t>(us.count() / 1000, std::numeric_limits<uint32_t>::max()));
        };
        const LineHealth::CycleFigures cycle = line->LastCycle();
        Put32(ir + kIrLineCycleMs, ms(cycle.duration));
        Put32(ir + kIrLineCycleFloorMs, ms(cycle.floor));
    }
    uint16_t* hr = t.holdingRegisters.data();
    // Same places as Decide takes the written pairs from, so a value is read back where it was
    // written.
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
    // Takes every other outcome, so the caller must have ruled out success first.
    default:
        return kDeviceFailure;
    }
}

} // namespace trivexd::map
