// Wake words across processes on Windows. WaitOnAddress wakes only threads
// of its own process, so each word gets two named manual-reset events, one for odd and one for even values of the word (see
// named_block.cpp, which names them after the block that holds the word).
// A sleeper that saw w sleeps on the event of w + 1, resetting it first
// (it may be left set from two changes ago, when no one cleared it) and
// looking at the word again after that. The waker, having moved the word
// to w, sets the event of w: every sleeper that saw w - 1 wakes. A sleeper
// that loses a race with another sleeper's reset sleeps until the next
// change or its time-out: a missed wake-up never hangs.
#include "platform/wake_word.h"

#include <windows.h>

#include "platform/windows/block_events.h"

namespace platform {

void WaitWhileWordIs(const uint32_t* word, uint32_t seen, int64_t timeout_ns) {
    if (timeout_ns <= 0) return;
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != seen) return;
    const HANDLE next = WordEvent(word, seen + 1);
    if (next == nullptr) {
        Sleep(1);  // no event to sleep on: the caller looks again soon
        return;
    }
    ResetEvent(next);
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != seen) return;
    const int64_t ms = (timeout_ns + 999999) / 1000000;
    WaitForSingleObject(next, ms > 0x7FFFFFFE ? 0x7FFFFFFE : static_cast<DWORD>(ms));
}

void WakeWordWaiters(uint32_t* word) {
    const uint32_t now = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    const HANDLE current = WordEvent(word, now);
    if (current != nullptr) SetEvent(current);
}

}  // namespace platform
