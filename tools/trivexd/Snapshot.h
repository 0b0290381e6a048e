// What the gateway knows of each module, filled by the line's poller and read by every client
// without waiting for the bus: the lock is held only to copy.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace trivexd {

using Clock = std::chrono::steady_clock;
// The calendar time of a read, for clients that log values with it; ages come from Clock.
using WallClock = std::chrono::system_clock;
inline constexpr int kCounters = 32;

struct CommSettings {
    uint8_t address = 0;
    uint8_t speedCode = 0;
    uint8_t parity = 0;
    uint8_t protocol = 0;
};

// What a line's exchanges with its modules came to since its poller started: counted by the poller
// in one place, read by every front end (MQTT diagnostics, the HTTP metrics and API) without a
// lock. An exchange is a poll, a probe or a write operation, good or failed.
struct LineHealth {
    explicit LineHealth(std::string lineName, std::chrono::microseconds exchangeWireTime = {})
        : name(std::move(lineName)), exchangeWire(exchangeWireTime) {}
    const std::string name;
    // One request and its reply on the wire at the line's speed: the floor of every exchange.
    const std::chrono::microseconds exchangeWire;
    std::atomic<uint64_t> exchanges{0};
    std::atomic<uint64_t> timeouts{0};    // ended in the driver's reply time-out
    std::atomic<uint64_t> frameErrors{0}; // a reply that came garbled: check, form, address, length
    std::atomic<uint64_t> retries{0};     // polls tried again at once after a failed one
    std::atomic<uint64_t> writesDone{0};
    std::atomic<uint64_t> writesFailed{0}; // answered with anything but done, except stopped
    std::atomic<uint32_t> writesQueued{0}; // submitted and not yet answered

    void Count(bool timedOut, bool garbled = false) {
        exchanges.fetch_add(1, std::memory_order_relaxed);
        if (timedOut)
            timeouts.fetch_add(1, std::memory_order_relaxed);
        if (garbled)
            frameErrors.fetch_add(1, std::memory_order_relaxed);
    }

    // The last complete counter cycle of a module on the line (run mask and 32 counters, with the
    // polls that fell due between them): its duration and the wire floor of the exchanges the line
    // made meanwhile; zero until one completed.
    struct CycleFigures {
        std::chrono::microseconds duration{};
        std::chrono::microseconds floor{};
    };
    // A cycle that took duration while the line made exchangesMade exchanges. From the line's
    // poller only: one writer.
    void Cycle(std::chrono::microseconds duration, uint64_t exchangesMade) {
        const int64_t floor = static_cast<int64_t>(exchangesMade) * exchangeWire.count();
        // A sequence lock: odd while the two are written, so that a reader never pairs one cycle's
        // duration with another's floor, and neither waits.
        const uint32_t seq = cycleSeq_.load(std::memory_order_relaxed);
        cycleSeq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        cycleUs_.store(std::max<int64_t>(0, duration.count()), std::memory_order_relaxed);
        floorUs_.store(std::max<int64_t>(0, floor), std::memory_order_relaxed);
        cycleSeq_.store(seq + 2, std::memory_order_release);
    }
    CycleFigures LastCycle() const {
        for (;;) {
            const uint32_t before = cycleSeq_.load(std::memory_order_acquire);
            const CycleFigures f{std::chrono::microseconds(cycleUs_.load(std::memory_order_relaxed)),
                                 std::chrono::microseconds(floorUs_.load(std::memory_order_relaxed))};
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before % 2 == 0 && cycleSeq_.load(std::memory_order_relaxed) == before)
                return f;
        }
    }
    std::chrono::microseconds CycleDuration() const { return LastCycle().duration; }
    std::chrono::microseconds CycleFloor() const { return LastCycle().floor; }

  private:
    std::atomic<uint32_t> cycleSeq_{0};
    std::atomic<int64_t> cycleUs_{0};
    std::atomic<int64_t> floorUs_{0};
};

struct ModuleSnapshot {
    bool online = false;
    std::string moduleName; // from the identification, empty until the module first answered
    bool hasCounters = true;
    bool countersRead = false; // a whole counter cycle has been read since the start
    // When the last whole counter cycle began reading: the age of its oldest value.
    Clock::time_point countersReadAt{};
    WallClock::time_point countersReadAtWall{}; // the same instant on the calendar
    uint32_t inputs = 0;
    std::array<uint32_t, kCounters> counters{};
    uint32_t runMask = 0;
    uint32_t status = 0;
    uint32_t negation = 0; // bit k: DINk negated
    CommSettings comm;
    bool settingsKnown = false;
    // The last value preset through the gateway, per counter.
    std::array<uint32_t, kCounters> presets{};
    Clock::time_point lastGoodRead{}; // epoch: never
    WallClock::time_point readAt{};   // the same instant on the calendar
    uint8_t lastError = 0;            // status of the last failed exchange, 0 after a good one
    std::string lastErrorText;
    // Since when the module is online, or offline (since its poller started when it never answered).
    Clock::time_point stateSince{};
    WallClock::time_point stateSinceWall{};
    std::shared_ptr<const LineHealth> line; // its line's figures; none until its poller starts
};

// "2026-12-15T10:00:00.123Z": the calendar time of a read as every front end shows it. Inline, as
// AgeMs, for the MQTT library, which does not link the snapshot's own code.
inline std::string IsoTime(WallClock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = std::time_t(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int((ms % 1000 + 1000) % 1000));
    return buf;
}

// Milliseconds since the time, in 64 bits (292 million years): nothing for the epoch (never), never
// negative. Narrowed only where a register's width forces it. Inline, as the MQTT side uses this
// header alone.
inline std::optional<int64_t> AgeMs(Clock::time_point then, Clock::time_point now) {
    if (then == Clock::time_point{})
        return std::nullopt;
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}
// Milliseconds since the last good read.
inline std::optional<int64_t> DataAgeMs(const ModuleSnapshot& s, Clock::time_point now) {
    return AgeMs(s.lastGoodRead, now);
}

// Where an object that reads the time itself takes it from: the steady clock, or in tests one that
// they move by months.
using Now = std::function<Clock::time_point()>;
inline Clock::time_point SteadyNow() {
    return Clock::now();
}

class SnapshotStore {
  public:
    // Called on the poller's thread after every change, with a copy and without any lock held.
    using Observer = std::function<void(std::size_t module, const ModuleSnapshot& snapshot)>;

    // Slots 0 .. modules - 1 in use, for the modules of the configuration the gateway starts with.
    explicit SnapshotStore(std::size_t modules);
    std::size_t Size() const;

    ModuleSnapshot Get(std::size_t module) const;
    // Applies change under the lock, then tells the observers.
    void Update(std::size_t module, const std::function<void(ModuleSnapshot&)>& change);
    // Observers are added before the pollers start.
    void AddObserver(Observer observer);

    // A slot for a module that a reload starts: one freed by Release, or a new one; never in use.
    std::size_t Acquire();
    // The module's poller has stopped: its slot goes back to a snapshot of nothing known and may
    // serve another module.
    void Release(std::size_t module);

  private:
    struct Slot {
        mutable std::mutex mutex;
        ModuleSnapshot snapshot;
        bool used = true;
    };
    Slot& At(std::size_t module) const;

    // Guards the table only; a slot, once made, stays where it is.
    mutable std::shared_mutex slotsMutex_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Observer> observers_;
};

} // namespace trivexd
