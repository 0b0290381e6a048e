/*
 * Carries out the monitors' exchanges through a ModuleLink and reports to a host. The input and
 * status functions are single exchanges with the driver's text added. RunCounterTick works on a
 * CounterTick that outlives the call: the host's controls leave requests in it, and the next tick
 * sends them before reading the counters. Its run flags mirror the module's run mask, so they must
 * have been read once before a start or stop is written.
 */
#include "drivers/MonitorExchange.h"

#include "platform/Paths.h"
#include "platform/Text.h"

#include "qxproto/QxModule.h"

#include <charconv>

// The monitors show the driver's text for every status, 0 included.
WordRead ReadInputWord(const ModuleLink& target) {
    return target.Described(target.ReadInputs());
}

WordRead ReadStatusWord(const ModuleLink& target) {
    return target.Described(target.ReadStatus());
}

WordRead ClearStatusWord(const ModuleLink& target) {
    return target.Described(target.ClearStatus());
}

// "0x1F" gives 31, "-1" gives 0xFFFFFFFF and "4294967296" (2^32) gives 0, as only the low 32 bits
// are kept.
std::optional<uint32_t> ParsePresetValue(std::string_view text) {
    text = platform::TrimSpaceAndTab(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is not taken as a prefix; it is then read as decimal, stops at the x and is
    // rejected.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars would take a second sign or leave blanks inside; only digits may remain.
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    // The range of a signed 64-bit number: -2^63 .. 2^63 - 1.
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    // The magnitude 2^63 is allowed only with a minus sign.
    if (magnitude > kLimit || (!negative && magnitude == kLimit))
        return std::nullopt;
    // Unsigned subtraction wraps modulo 2^64, giving the two's complement bits without overflow,
    // even for -2^63.
    const uint64_t bits = negative ? uint64_t{0} - magnitude : magnitude;
    return static_cast<uint32_t>(bits);
}

// A second press before the tick turns the offer back but leaves the request set; the tick then
// writes the state the counter already had.
void CounterTick::PressStartStop() {
    StopShown = !StopShown;
    StartStopRequest = true;
}

// A number out of range changes nothing.
void CounterTick::Select(int n) {
    if (n < 0 || n >= kCounterCount)
        return;
    Selected = n;
    StopShown = CntRunning[n];
}

// Counters 0 and 3 running give 0x9.
uint32_t CounterTick::RunMask() const {
    uint32_t mask = 0;
    for (int n = 0; n < kCounterCount; ++n)
        if (CntRunning[n])
            mask |= uint32_t{1} << n;
    return mask;
}

void CounterHost::Pause(unsigned ms) {
    platform::SleepMs(ms);
}

TickResult RunCounterTick(const TData* data, uint8_t address, CounterTick& tick, CounterHost& host,
                          DriverBinding* binding) {
    TickResult result;
    // Returns before the tick is touched, so pending requests wait for a later tick.
    if (!ConnectionOpen(data)) {
        host.ShowStatus(kNotConnectedText);
        return result;
    }
    const ModuleLink target = TargetOf(*data, address, binding);
    // Hosts can set Selected directly; falling back to 0 keeps the array index and the shift below
    // in range.
    const int n = (tick.Selected >= 0 && tick.Selected < kCounterCount) ? tick.Selected : 0;

    // Every failure ends the tick the same way: its text, and the rest of the tick skipped.
    auto went = [&](const WordRead& w) {
        result.status = w.status;
        if (w.ok())
            return true;
        host.ShowStatus(" " + target.Text(w.status));
        result.outcome = SequenceOutcome::Failed;
        return false;
    };

    // Must come before start/stop: the mask write carries the state of all 32 counters, and flags
    // never read would stop the running ones. A failed read leaves RunStateKnown false, so the
    // next tick tries again.
    if (!tick.RunStateKnown) {
        const WordRead r = target.ReadRunMask();
        if (!went(r))
            return result;
        for (int i = 0; i < kCounterCount; ++i)
            tick.CntRunning[i] = (r.value >> i) & 1u;
        tick.StopShown = tick.CntRunning[n];
        host.ShowStartStop(tick.StopShown);
        tick.RunStateKnown = true;
    }
    if (tick.StartStopRequest) {
        // Each request is cleared before its exchange, so a failed one is not repeated by the next
        // tick.
        tick.StartStopRequest = false;
        const bool wasRunning = tick.CntRunning[n];
        // With counters 0 and 3 running, starting counter 1 changes the mask from 0x9 to 0xB.
        tick.CntRunning[n] = tick.StopShown;
        if (!went(target.WriteRunMask(tick.RunMask()))) {
            // The module did not take the change: the flags and the offer stay what the module
            // has, or the next start/stop would send this counter's unwanted state along.
            tick.CntRunning[n] = wasRunning;
            tick.StopShown = wasRunning;
            host.ShowStartStop(tick.StopShown);
            return result;
        }
    }
    if (tick.ClearRequest) {
        tick.ClearRequest = false;
        if (!went(target.ClearCounters(uint32_t{1} << n)))
            return result;
    }
    if (tick.PresetRequest) {
        tick.PresetRequest = false;
        if (const std::optional<uint32_t> v = ParsePresetValue(tick.PresetText)) {
            if (!went(target.PresetCounter(n, *v)))
                return result;
        } else {
            // A bad preset does not end the tick. The pause keeps its text readable before the
            // closing status text replaces it.
            host.ShowStatus(kPresetErrorText);
            host.Pause(kPresetErrorPauseMs);
        }
    }
    for (int i = 0; i < kCounterCount; ++i) {
        // A request set by a message handled here waits for the next tick, as the requests were
        // served above.
        if (!host.LetMessagesRun()) {
            result.outcome = SequenceOutcome::Stopped;
            return result;
        }
        const WordRead r = target.ReadCounter(i);
        if (!went(r))
            return result;
        // Asked before the value is stored or shown: on a stop this reading is dropped and read
        // stays at i.
        if (host.StopRequested()) {
            result.outcome = SequenceOutcome::Stopped;
            return result;
        }
        result.values[i] = r.value;
        result.read = i + 1;
        host.ShowCounter(i, r.value);
    }
    host.ShowStatus(" " + target.Text(result.status));
    result.outcome = SequenceOutcome::Done;
    return result;
}
