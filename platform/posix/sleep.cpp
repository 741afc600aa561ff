#include "platform/sleep.h"

#include <time.h>

namespace platform {

void SleepMs(int ms) {
    if (ms <= 0) return;
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);  // a stop signal may end it early; callers re-check their clocks
}

}  // namespace platform
