#pragma once
#include <cstdint>

// Wall-clock reading as both producers stamp it: 32-bit seconds and
// microseconds, the layout the shared blocks store.
struct TimeValue {
    int32_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(TimeValue) == 8, "TimeValue is two int32");

// Seconds from a (earlier) to b (later): each difference is a 32-bit signed
// subtraction converted to double, so a negative microsecond part simply
// subtracts.
inline double SecondsBetween(const TimeValue& a, const TimeValue& b) {
    const int32_t sec = static_cast<int32_t>(static_cast<uint32_t>(b.tv_sec) - static_cast<uint32_t>(a.tv_sec));
    const int32_t usec = static_cast<int32_t>(static_cast<uint32_t>(b.tv_usec) - static_cast<uint32_t>(a.tv_usec));
    return static_cast<double>(sec) + static_cast<double>(usec) / 1000000.0;
}
