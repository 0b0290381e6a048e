/*
 * Keeps a time and a count per cause under one mutex; Note writes or counts a line, and a later
 * Note or Flush reports the count through Write.
 */
#include "LogSummary.h"

#include "Log.h"

namespace trivexd {

// The caller holds mutex_. The summary counts as a written line, so it starts a new interval.
void LogSummary::Write(const std::string& cause, Cause& c, Clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - c.since).count();
    Log(cause + ": dalších " + std::to_string(c.held) + "× za " + std::to_string(seconds) + " s");
    c.held = 0;
    c.since = now;
}

void LogSummary::Note(const std::string& cause, const std::string& line) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    auto [it, added] = causes_.try_emplace(cause);
    Cause& c = it->second;
    // A cause just added has no real since yet, hence the check of added.
    if (!added && now - c.since < interval_) {
        ++c.held;
        return;
    }
    if (c.held)
        Write(cause, c, now);
    Log(line);
    c.since = now;
}

Clock::time_point LogSummary::Flush(bool all) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [cause, c] : causes_) {
        if (!c.held)
            continue;
        // With a 10 s interval, lines held since 0 s and flushed at 4 s stay counted, due at 10 s.
        if (all || now - c.since >= interval_)
            Write(cause, c, now);
        else
            next = std::min(next, c.since + interval_);
    }
    return next;
}

} // namespace trivexd
