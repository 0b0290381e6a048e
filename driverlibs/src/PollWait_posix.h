// The one wait of the POSIX transports: on a descriptor, bounded by the deadline of the library
// call it serves.
#pragma once

#include "Transport.h"

namespace kdrv {

enum class WaitResult { Ready, Timeout, Failed };

// Waits until fd is ready for events (POLLIN or POLLOUT) or deadline has passed; an interrupted
// wait goes on. Timeout once deadline has passed, even for a descriptor that is ready then: a peer
// that keeps sending must not hold a call past its deadline.
WaitResult WaitUntil(int fd, short events, Clock::time_point deadline);

// The time left until deadline in whole milliseconds, rounded up so that a wait never ends early.
int MillisecondsLeft(Clock::time_point deadline);

} // namespace kdrv
