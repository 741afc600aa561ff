#pragma once

namespace platform {

// Calls on_stop when the process is asked to end (SIGINT, SIGTERM; on
// Windows the console's events or DQ_STOP_FILE). on_stop runs in signal
// context, or on Windows on a thread of its own: it may only store flags
// and raise the stop latch (RaiseStopLatch), never touch a socket or other
// handle that the main thread may close meanwhile. Blocking calls
// interrupted by the signal return early.
void OnStopSignal(void (*on_stop)());

// Calls on_reopen when the process is asked to reopen its log files (SIGHUP,
// as logrotate sends it; nothing on Windows, which has no such signal). The
// same rules hold for on_reopen as for on_stop.
void OnReopenSignal(void (*on_reopen)());

}  // namespace platform
