#pragma once
// Keeps a message that repeats from filling a log: it is let through at most
// once per window, and the next one let through says how many were held
// back meanwhile. The caller hands in the time, so that tests need no clock.
#include <cstdint>

class RepeatLimiter {
public:
    static constexpr int64_t kWindowNs = 10LL * 1000 * 1000 * 1000;

    // Whether the message due at now_ns (a monotonic clock) is to be printed.
    // Only identical messages are held back: a caller whose text holds a
    // value (a pause that grows) gives that value as key, and a message
    // whose key differs from the last one printed always passes.
    bool Pass(int64_t now_ns, int64_t key = 0);
    // The same at the monotonic clock's now.
    bool PassNow(int64_t key = 0);

    // After a Pass that gave true: the messages held back before it, and the
    // seconds over which they came (from the previous printed one; 0 when
    // none was held back).
    int held_back() const { return reported_; }
    int held_back_seconds() const { return reported_seconds_; }

    // Prints "    ... and N more in the last S s\n" when some were held back.
    void PrintHeldBack() const;

private:
    bool printed_any_ = false;
    int64_t last_printed_ns_ = 0;
    int64_t last_key_ = 0;
    int held_ = 0;
    int reported_ = 0;
    int reported_seconds_ = 0;
};
