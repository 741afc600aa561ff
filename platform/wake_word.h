#pragma once
#include <cstdint>

namespace platform {

// A 32-bit word in shared memory that processes sleep on until another
// process changes it and wakes them.

// Sleeps while *word still holds seen, for at most timeout_ns nanoseconds.
// May return early (woken, a signal, or spuriously): callers look again.
void WaitWhileWordIs(const uint32_t* word, uint32_t seen, int64_t timeout_ns);

// Wakes every process sleeping on word (call after changing it).
void WakeWordWaiters(uint32_t* word);

}  // namespace platform
