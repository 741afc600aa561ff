/*
 * SilenceWatch keeps the time its device was last heard and whether the silence was said. Check
 * says it once when due, and Heard announces the return and restarts the count.
 * WaitReadableWatched splits a socket wait at the moment the silence falls due, so the message
 * prints on time, then waits out the rest.
 */
#include "common/silence_watch.h"

#include <cstdio>

#include "platform/clock.h"

void SilenceWatch::Start(const char* device, const char* item, int after_ms, int64_t now_ms) {
    device_ = device;
    item_ = item;
    after_ms_ = after_ms;
    heard_ms_ = now_ms;
    said_ = false;
}

void SilenceWatch::Heard(int64_t now_ms) {
    if (said_) {
        printf("--> The %s is heard from again after %.1f s.\n", device_, (now_ms - heard_ms_) / 1000.0);
        fflush(stdout);
    }
    said_ = false;
    heard_ms_ = now_ms;
}

void SilenceWatch::Check(int64_t now_ms) {
    // A null device_ means Start was never called.
    if (device_ == nullptr || said_ || now_ms - heard_ms_ < after_ms_) return;
    said_ = true;
    printf("*** Nothing heard from the %s for %g s: the block keeps its last %s.\n", device_, after_ms_ / 1000.0,
           item_);
    fflush(stdout);
}

int64_t SilenceWatch::MsUntilDue(int64_t now_ms) const {
    if (device_ == nullptr || said_) return -1;
    const int64_t left = heard_ms_ + after_ms_ - now_ms;
    return left > 0 ? left : 0;
}

int64_t SilenceNowMs() { return platform::MonotonicNanoseconds() / 1000000; }

platform::WaitResult WaitReadableWatched(platform::Socket s, int timeout_ms, SilenceWatch* watch) {
    for (;;) {
        const int64_t start = SilenceNowMs();
        watch->Check(start);
        const int64_t due = watch->MsUntilDue(start);
        // If the silence is not pending, or the time-out ends first (timeout 200 against due 300),
        // a single wait suffices. A negative timeout is passed through unchanged.
        if (due < 0 || (timeout_ms >= 0 && timeout_ms <= due)) return platform::WaitReadable(s, timeout_ms);
        const platform::WaitResult result = platform::WaitReadable(s, static_cast<int>(due));
        if (result != platform::WaitResult::kTimedOut) return result;
        if (timeout_ms >= 0) {
            const int64_t spent = SilenceNowMs() - start;
            // Example: timeout 1000, due 300 and 300 ms spent leave 700. On the next pass due is
            // -1, since the silence was said, so the loop waits 700.
            timeout_ms = spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
        }
    }
}
