/*
 * Bounds each wait by an absolute deadline, from which the poll time-out is worked out afresh on
 * every pass, so interruptions do not lengthen the wait.
 */
#include "PollWait_posix.h"

#include <cerrno>
#include <poll.h>

namespace kdrv {

int MillisecondsLeft(Clock::time_point deadline) {
    // With 0.3 ms left this gives 1; rounding down would make poll return at once and the loop
    // spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

WaitResult WaitUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (Clock::now() >= deadline) {
            return WaitResult::Timeout;
        }
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, MillisecondsLeft(deadline));
        if (r < 0 && errno != EINTR) {
            return WaitResult::Failed;
        }
        if (r > 0) {
            return Clock::now() >= deadline ? WaitResult::Timeout : WaitResult::Ready;
        }
    }
}

} // namespace kdrv
