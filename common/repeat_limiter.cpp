/*
 * Pass holds back a message whose key matches the last printed one within kWindowNs and counts it.
 * The next message that passes records that count, and the whole seconds since the last print, for
 * held_back and PrintHeldBack.
 */
#include "common/repeat_limiter.h"

#include <cstdio>

#include "platform/clock.h"

bool RepeatLimiter::Pass(int64_t now_ns, int64_t key) {
    if (printed_any_ && key == last_key_ && now_ns - last_printed_ns_ < kWindowNs) {
        ++held_;
        return false;
    }
    reported_ = held_;
    reported_seconds_ = held_ > 0 ? static_cast<int>((now_ns - last_printed_ns_) / 1000000000) : 0;
    held_ = 0;
    printed_any_ = true;
    last_printed_ns_ = now_ns;
    last_key_ = key;
    return true;
}

bool RepeatLimiter::PassNow(int64_t key) { return Pass(platform::MonotonicNanoseconds(), key); }

void RepeatLimiter::PrintHeldBack() const {
    if (reported_ > 0) std::printf("    ... and %d more in the last %d s\n", reported_, reported_seconds_);
}
