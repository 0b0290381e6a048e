// A steady clock that a test moves by hand, by milliseconds or by months: it stands still between
// the moves, so that what a test sees at +60 days is exactly 60 days, and it may be read from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace testutil {

class TestClock {
  public:
    using Clock = std::chrono::steady_clock;

    // Far from the clock's epoch, which the gateway takes for "never".
    explicit TestClock(Clock::time_point start = Clock::time_point{} + std::chrono::hours(1))
        : at_(start.time_since_epoch().count()) {}

    Clock::time_point Now() const { return Clock::time_point(Clock::duration(at_.load())); }
    void Advance(Clock::duration by) { at_.fetch_add(by.count()); }
    // What an object that reads the time itself is given.
    std::function<Clock::time_point()> Fn() const {
        return [this] { return Now(); };
    }

  private:
    std::atomic<Clock::rep> at_;
};

// How far the gateway's tests move it: past 2^32 ms (49.7 days) and past a year.
inline constexpr std::chrono::hours kDays60{60 * 24};
inline constexpr std::chrono::hours kDays400{400 * 24};

} // namespace testutil
