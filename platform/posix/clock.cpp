/*
 * Reads wall-clock time from CLOCK_REALTIME and duration time from CLOCK_MONOTONIC, both through
 * clock_gettime.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

// Microseconds come from the nanosecond part divided by 1000 and truncated, so 999999 ns gives
// 999.
void WallClock(int64_t* seconds, int32_t* microseconds) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = static_cast<int64_t>(ts.tv_sec);
    *microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
}

int64_t MonotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds times 1e9 plus the nanosecond part, so 2 s and 500 ns give 2000000500.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace platform
