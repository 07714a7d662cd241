// The monotonic clock in milliseconds, for deadlines that a change of the
// system time must not move.
#pragma once

#include <ctime>

namespace platform {

// Safe to call from a signal handler (clock_gettime is async-signal-safe).
inline long monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

} // namespace platform
