#include "common/vrpn_clock.h"

#include "platform/clock.h"

int vrpn_gettimeofday(TimeValue* tp, void* /*tzp*/) {
    int64_t sec = 0;
    int32_t usec = 0;
    platform::WallClock(&sec, &usec);
    tp->tv_sec = static_cast<int32_t>(sec);  // wraps in 2038, as the block's 32-bit field does
    tp->tv_usec = usec;
    return 0;
}
