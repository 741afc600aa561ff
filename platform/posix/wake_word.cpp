// Linux futexes on a word of a shared mapping. Not the _PRIVATE variants:
// the sleepers are in other processes.
#include "platform/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace platform {

void WaitWhileWordIs(const uint32_t* word, uint32_t seen, int64_t timeout_ns) {
    if (timeout_ns <= 0) return;
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    relative.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &relative, nullptr, 0);
}

void WakeWordWaiters(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace platform
