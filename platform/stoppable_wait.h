#pragma once
// Waits that a stop request ends at once. A process-wide stop latch is
// raised once (safe in a signal handler) and never lowered; every wait
// below returns kStopped as soon as it is raised, also a wait that begins
// after the raise, so a stop never slips in between a check and a wait.
#include "platform/tcp.h"

namespace platform {

// Safe in a signal handler.
void RaiseStopLatch();
bool StopLatchRaised();

enum class WaitResult { kReady, kTimedOut, kStopped, kFailed };

// Waits until s has something to take (bytes, the peer's close or an
// error), at most timeout_ms (negative: no limit), or the latch is raised.
WaitResult WaitReadable(Socket s, int timeout_ms);

// Sleeps timeout_ms, unless the latch is raised first (kStopped).
WaitResult SleepUnlessStopped(int timeout_ms);

// Sleeps until MonotonicNanoseconds() reaches deadline_ns (one wait, to the
// nanosecond), unless the latch is raised first (kStopped).
WaitResult SleepUntilUnlessStopped(int64_t deadline_ns);

// Connects s to ipv4 (IPv4 address text in the forms inet_addr takes, no
// name lookup) on port. Returns 0, or -1 with the error in LastError(): text
// that is no IPv4 address fails with EINVAL without any attempt; the attempt
// gives up after timeout_ms (negative: only the system's own limit) with
// ETIMEDOUT, and at once with EINTR when the latch is raised. The socket
// stays blocking.
int TcpConnectWithin(Socket s, uint16_t port, const char* ipv4, int timeout_ms);

}  // namespace platform
