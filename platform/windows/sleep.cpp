#include "platform/sleep.h"

#include <windows.h>
#include <timeapi.h>

#include "platform/windows/fine_timer.h"

namespace platform {

// Windows' default tick is 15.6 ms: ask for 1 ms once per process (it
// ends with the process).
void FineTimer() {
    static const bool once = timeBeginPeriod(1) == TIMERR_NOERROR;
    (void)once;
}

void SleepMs(int ms) {
    FineTimer();
    Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms));
}

}  // namespace platform
