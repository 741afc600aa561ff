#pragma once

namespace platform {

// Calls on_stop when the process is asked to end (SIGINT, SIGTERM).
// on_stop runs in signal context: it may only store flags and call
// TcpShutdown. Blocking calls interrupted by the signal return early.
void OnStopSignal(void (*on_stop)());

}  // namespace platform
