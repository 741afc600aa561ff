#pragma once
#include <cstdint>

namespace platform {

// Wall-clock time (UTC) as seconds and microseconds since 1970.
void WallClock(int64_t* seconds, int32_t* microseconds);

// A monotonic reading in nanoseconds, for measuring durations only.
int64_t MonotonicNanoseconds();

}  // namespace platform
