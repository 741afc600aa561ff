#pragma once

namespace platform {

// Calls on_stop when the process is asked to end (SIGINT, SIGTERM; on
// Windows the console's events or DQ_STOP_FILE). on_stop runs in signal
// context, or on Windows on a thread of its own: it may only store flags
// and raise the stop latch (RaiseStopLatch), never touch a socket or other
// handle that the main thread may close meanwhile. Blocking calls
// interrupted by the signal return early.
void OnStopSignal(void (*on_stop)());

}  // namespace platform
