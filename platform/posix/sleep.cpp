#include "platform/sleep.h"

#include <time.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace platform {

void SleepMs(int ms) {
    if (ms <= 0) return;
#ifdef __linux__
    // The producers are paced by these sleeps; Linux lets a sleep run up to
    // 50 us late by default, which adds up over two sleeps a cycle.
    static const bool tight = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)tight;
#endif
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);  // a stop signal may end it early; callers re-check their clocks
}

}  // namespace platform
