/*
 * Windows clocks: wall time from the precise system file time, shifted to the 1970 epoch, and
 * monotonic nanoseconds from the performance counter.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {

void WallClock(int64_t* seconds, int32_t* microseconds) {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    // 100 ns ticks since 1601; 1970 is 11644473600 s later.
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const uint64_t since_1970 = ticks - 116444736000000000ULL;
    *seconds = static_cast<int64_t>(since_1970 / 10000000);
    *microseconds = static_cast<int32_t>((since_1970 % 10000000) / 10);
}

int64_t MonotonicNanoseconds() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Splitting the count avoids overflow: part stays below frequency. At 10 MHz, 25,000,003
    // counts give whole 2 and part 5,000,003, so 2,000,000,000 + 500,000,300 = 2,500,000,300 ns.
    const int64_t whole = now.QuadPart / frequency;
    const int64_t part = now.QuadPart % frequency;
    return whole * 1000000000 + part * 1000000000 / frequency;
}

}  // namespace platform
