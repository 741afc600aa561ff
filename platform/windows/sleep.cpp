#include "platform/sleep.h"

#include <windows.h>
#include <timeapi.h>

#include "platform/windows/fine_timer.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform {

// Windows' default tick is 15.6 ms: ask for 1 ms once per process (it
// ends with the process).
void FineTimer() {
    static const bool once = timeBeginPeriod(1) == TIMERR_NOERROR;
    (void)once;
}

// The robot link is paced by two 10 ms sleeps a cycle, so their accuracy is
// its rate: a high-resolution timer where Windows has one (10 1803 on), one
// per thread, else Sleep on the 1 ms tick.
void SleepMs(int ms) {
    FineTimer();
    if (ms <= 0) {
        Sleep(0);
        return;
    }
    static thread_local HANDLE timer =
        CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, in 100 ns units
    if (timer != nullptr && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer, INFINITE);
        return;
    }
    Sleep(static_cast<DWORD>(ms));
}

}  // namespace platform
