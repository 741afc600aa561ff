// Stoppable waits on Windows. The latch is a manual-reset event that stays
// set once raised, so a wait that begins after the raise ends at once.
// Socket waits poll in short slices and look at the latch between them:
// WSAPoll cannot wait on an event, and WSAEventSelect would make the socket
// non-blocking.
#include "platform/stoppable_wait.h"

#include <winsock2.h>
#include <windows.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/windows/fine_timer.h"

namespace platform {
namespace {

volatile LONG raised = 0;
constexpr int kSliceMs = 10;

HANDLE Latch() {
    static const HANDLE latch = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return latch;
}

int64_t NowMs() { return MonotonicNanoseconds() / 1000000; }

SOCKET Native(Socket s) { return static_cast<SOCKET>(static_cast<unsigned int>(s)); }

// The next wait's length: a slice, or less when the end (-1: none) is nearer.
int NextSlice(int64_t end) {
    if (end < 0) return kSliceMs;
    const int64_t rest = end - NowMs();
    return rest >= kSliceMs ? kSliceMs : rest > 0 ? static_cast<int>(rest) : 0;
}

WaitResult Poll(Socket s, short events, int timeout_ms) {
    const int64_t end = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
    for (;;) {
        if (raised) return WaitResult::kStopped;
        const int slice = NextSlice(end);
        WSAPOLLFD p{};
        p.fd = Native(s);
        p.events = events;
        const int n = WSAPoll(&p, 1, slice);
        if (raised) return WaitResult::kStopped;
        if (n > 0) return WaitResult::kReady;
        if (n < 0) return WaitResult::kFailed;
        if (end >= 0 && NowMs() >= end) return WaitResult::kTimedOut;
    }
}

// Waits for a connection attempt on s to end, in slices like Poll. select
// rather than WSAPoll: WSAPoll on older Windows never reports a refused
// connection attempt.
WaitResult WaitConnected(Socket s, int timeout_ms) {
    const int64_t end = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
    for (;;) {
        if (raised) return WaitResult::kStopped;
        const int slice = NextSlice(end);
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(Native(s), &writable);
        FD_SET(Native(s), &failed);
        timeval wait{0, slice * 1000};
        const int n = select(0, nullptr, &writable, &failed, &wait);
        if (raised) return WaitResult::kStopped;
        if (n > 0) return WaitResult::kReady;
        if (n < 0) return WaitResult::kFailed;
        if (end >= 0 && NowMs() >= end) return WaitResult::kTimedOut;
    }
}

void SetBlocking(Socket s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    ioctlsocket(Native(s), FIONBIO, &non_blocking);
}

}  // namespace

void RaiseStopLatch() {
    InterlockedExchange(&raised, 1);
    SetEvent(Latch());
}

bool StopLatchRaised() { return raised != 0; }

WaitResult WaitReadable(Socket s, int timeout_ms) { return Poll(s, POLLRDNORM, timeout_ms); }

WaitResult SleepUnlessStopped(int timeout_ms) {
    FineTimer();
    if (raised) return WaitResult::kStopped;
    const DWORD r = WaitForSingleObject(Latch(), timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms));
    return r == WAIT_OBJECT_0 ? WaitResult::kStopped : WaitResult::kTimedOut;
}

WaitResult SleepUntilUnlessStopped(int64_t deadline_ns) {
    FineTimer();
    for (;;) {
        if (raised) return WaitResult::kStopped;
        const int64_t rest = deadline_ns - MonotonicNanoseconds();
        if (rest <= 0) return WaitResult::kTimedOut;
        // Whole milliseconds, rounded down; the last part of a millisecond
        // is given up in Sleep(0) turns: the clock decides.
        const DWORD ms = static_cast<DWORD>(rest / 1000000);
        if (WaitForSingleObject(Latch(), ms) == WAIT_OBJECT_0) return WaitResult::kStopped;
    }
}

int TcpConnectWithin(Socket s, uint16_t port, const char* ipv4, int timeout_ms) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // inet_addr's forms; INADDR_NONE is refused rather than sent to the
    // broadcast address.
    target.sin_addr.s_addr = ipv4 != nullptr ? inet_addr(ipv4) : INADDR_NONE;
    if (target.sin_addr.s_addr == INADDR_NONE) {
        WSASetLastError(EINVAL);
        return -1;
    }
    if (raised) {
        WSASetLastError(EINTR);
        return -1;
    }
    SetBlocking(s, false);
    int result = connect(Native(s), reinterpret_cast<const sockaddr*>(&target), sizeof target);
    int error = result == 0 ? 0 : WSAGetLastError();
    if (result != 0 && error == WSAEWOULDBLOCK) {
        switch (WaitConnected(s, timeout_ms)) {
            case WaitResult::kReady: {
                int so_error = 0;
                int length = sizeof so_error;
                if (getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0) {
                    so_error = WSAGetLastError();
                }
                result = so_error == 0 ? 0 : -1;
                error = so_error;
                break;
            }
            case WaitResult::kTimedOut:
                error = ETIMEDOUT;
                break;
            case WaitResult::kStopped:
                error = EINTR;
                break;
            case WaitResult::kFailed:
                error = WSAGetLastError();
                break;
        }
    }
    SetBlocking(s, true);
    WSASetLastError(error);
    return result;
}

}  // namespace platform
