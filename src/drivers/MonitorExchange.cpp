#include "drivers/MonitorExchange.h"

#include "drivers/Kdrv410.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include "qxproto/QxModule.h"

#include <charconv>

namespace {

WordRead WordOf(const ModuleTarget& target, uint8_t command, uint8_t parameter) {
    const ExchangeResult r = Exchange(target, command, parameter);
    WordRead w;
    w.status = r.status;
    if (r.ok())
        w.value = PackBytes(r.d[1], r.d[2], r.d[3], r.d[4]);
    w.text = DriverStatusText(BindingOf(target), target.kind, r.status);
    return w;
}

} // namespace

WordRead ReadInputWord(const ModuleTarget& target) {
    return WordOf(target, ReadItem, qxproto::ItemInputs);
}

WordRead ReadStatusWord(const ModuleTarget& target) {
    return WordOf(target, ReadStatus, 0);
}

WordRead ClearStatusWord(const ModuleTarget& target) {
    WordRead w = WordOf(target, ClearStatus, 0);
    w.value = 0;
    return w;
}

std::array<uint8_t, 5> MaskBytes(uint32_t mask) {
    return {0, static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask >> 16),
            static_cast<uint8_t>(mask >> 24)};
}

std::optional<uint32_t> ParsePresetValue(std::string_view text) {
    text = platform::TrimSpaceAndTab(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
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
    if (magnitude > kLimit || (!negative && magnitude == kLimit))
        return std::nullopt;
    const uint64_t bits = negative ? uint64_t{0} - magnitude : magnitude;
    return static_cast<uint32_t>(bits);
}

void CounterTick::PressStartStop() {
    StopShown = !StopShown;
    StartStopRequest = true;
}

void CounterTick::Select(int n) {
    if (n < 0 || n >= kCounterCount)
        return;
    Selected = n;
    StopShown = CntRunning[n];
}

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
    if (!ConnectionOpen(data)) {
        host.ShowStatus(kNotConnectedText);
        return result;
    }
    ModuleTarget target = TargetOf(*data, address);
    target.binding = binding;
    const int n = (tick.Selected >= 0 && tick.Selected < kCounterCount) ? tick.Selected : 0;

    // Every failure ends the tick the same way: its text, and the rest of the tick skipped.
    auto exchange = [&](uint8_t command, uint8_t parameter, const std::array<uint8_t, 5>& d,
                        ExchangeResult& r) {
        r = Exchange(target, command, parameter, d);
        result.status = r.status;
        if (r.ok())
            return true;
        host.ShowStatus(" " + DriverStatusText(BindingOf(target), target.kind, r.status));
        result.outcome = SequenceOutcome::Failed;
        return false;
    };
    ExchangeResult r;

    if (!tick.RunStateKnown) {
        if (!exchange(ReadItem, qxproto::ItemCounterRun, {}, r))
            return result;
        const uint32_t mask = PackBytes(r.d[1], r.d[2], r.d[3], r.d[4]);
        for (int i = 0; i < kCounterCount; ++i)
            tick.CntRunning[i] = (mask >> i) & 1u;
        tick.StopShown = tick.CntRunning[n];
        host.ShowStartStop(tick.StopShown);
        tick.RunStateKnown = true;
    }
    if (tick.StartStopRequest) {
        tick.StartStopRequest = false;
        const bool wasRunning = tick.CntRunning[n];
        tick.CntRunning[n] = tick.StopShown;
        if (!exchange(WriteItem, qxproto::ItemCounterRun, MaskBytes(tick.RunMask()), r)) {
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
        if (!exchange(WriteItem, qxproto::ItemCounterClear, MaskBytes(uint32_t{1} << n), r))
            return result;
    }
    if (tick.PresetRequest) {
        tick.PresetRequest = false;
        if (const std::optional<uint32_t> v = ParsePresetValue(tick.PresetText)) {
            if (!exchange(WriteItem, static_cast<uint8_t>(qxproto::ItemCounterFirst + n), MaskBytes(*v), r))
                return result;
        } else {
            host.ShowStatus(kPresetErrorText);
            host.Pause(kPresetErrorPauseMs);
        }
    }
    for (int i = 0; i < kCounterCount; ++i) {
        if (!host.LetMessagesRun()) {
            result.outcome = SequenceOutcome::Stopped;
            return result;
        }
        if (!exchange(ReadItem, static_cast<uint8_t>(qxproto::ItemCounterFirst + i), {}, r))
            return result;
        if (host.StopRequested()) {
            result.outcome = SequenceOutcome::Stopped;
            return result;
        }
        const uint32_t value = PackBytes(r.d[1], r.d[2], r.d[3], r.d[4]);
        result.values[i] = value;
        result.read = i + 1;
        host.ShowCounter(i, value);
    }
    host.ShowStatus(" " + DriverStatusText(BindingOf(target), target.kind, result.status));
    result.outcome = SequenceOutcome::Done;
    return result;
}
