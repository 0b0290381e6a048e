// Log lines that can come in bursts (clients dropped or refused, accept failures): the first of a
// cause is written at once, the rest within the interval only counted and summed up in one line.
// A flood of bad clients then cannot bury the lines that matter, nor make journald drop them.
#pragma once

#include "Snapshot.h"

#include <map>
#include <mutex>
#include <string>

namespace trivexd {

class LogSummary {
  public:
    explicit LogSummary(Clock::duration interval) : interval_(interval) {}

    // line is written unless another of its cause was written less than an interval ago.
    void Note(const std::string& cause, const std::string& line);
    // Writes the counts whose interval is over (all: every count). Returns when the next one is due,
    // Clock::time_point::max() when nothing is counted.
    Clock::time_point Flush(bool all = false);

  private:
    struct Cause {
        Clock::time_point since; // the last line written
        unsigned held = 0;       // lines counted since
    };
    void Write(const std::string& cause, Cause& c, Clock::time_point now);

    const Clock::duration interval_;
    std::mutex mutex_;
    std::map<std::string, Cause> causes_;
};

} // namespace trivexd
