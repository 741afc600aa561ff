#include "platform/stoppable_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/clock.h"

namespace platform {
namespace {

// The latch: a flag, and a pipe whose read end becomes readable for good
// once a byte is written (it is never read), so poll sees a raise that
// came before it began. Lock-free atomics: safe in a signal handler, and
// another thread may raise it too. The raiser stores the flag, then looks
// for the pipe; a waiter makes the pipe, then looks at the flag: one of
// them sees the other's store.
static_assert(std::atomic<int>::is_always_lock_free, "the latch is raised in signal handlers");
std::atomic<int> raised{0};
std::atomic<int> latch_read{-1};
std::atomic<int> latch_write{-1};
std::once_flag latch_made;

// Made on the first wait, outside signal context.
void MakeLatch() {
    std::call_once(latch_made, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        latch_read.store(fds[0]);
        latch_write.store(fds[1]);
    });
}

int64_t NowMs() { return MonotonicNanoseconds() / 1000000; }

// Waits for events on fd (or only the latch when fd < 0).
WaitResult Wait(int fd, short events, int timeout_ms) {
    MakeLatch();
    const int64_t end = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
    for (;;) {
        if (raised) return WaitResult::kStopped;
        int left = -1;
        if (end >= 0) {
            const int64_t rest = end - NowMs();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        pollfd p[2] = {{latch_read.load(), POLLIN, 0}, {fd, events, 0}};
        const int n = poll(p, fd >= 0 ? 2 : 1, left);
        if (raised) return WaitResult::kStopped;
        if (n > 0 && fd >= 0 && p[1].revents != 0) return WaitResult::kReady;
        if (n == 0) return WaitResult::kTimedOut;
        if (n < 0 && errno != EINTR) return WaitResult::kFailed;
        // EINTR from another signal: wait for the rest of the time.
    }
}

void SetBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;
    fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

}  // namespace

void RaiseStopLatch() {
    const int saved = errno;
    raised.store(1);
    const int fd = latch_write.load();
    if (fd >= 0) {
        const char byte = 1;
        (void)!write(fd, &byte, 1);
    }
    errno = saved;
}

bool StopLatchRaised() { return raised.load() != 0; }

WaitResult WaitReadable(Socket s, int timeout_ms) { return Wait(s, POLLIN, timeout_ms); }

WaitResult SleepUnlessStopped(int timeout_ms) {
    const WaitResult r = Wait(-1, 0, timeout_ms < 0 ? 0 : timeout_ms);
    return r == WaitResult::kStopped ? r : WaitResult::kTimedOut;
}

WaitResult SleepUntilUnlessStopped(int64_t deadline_ns) {
    MakeLatch();
#ifdef __linux__
    // Paced loops end each cycle here; Linux would let the wait run up to
    // 50 us late by default.
    static const bool tight = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)tight;
#endif
    for (;;) {
        if (raised) return WaitResult::kStopped;
        const int64_t rest = deadline_ns - MonotonicNanoseconds();
        if (rest <= 0) return WaitResult::kTimedOut;
        const timespec timeout{static_cast<time_t>(rest / 1000000000), static_cast<long>(rest % 1000000000)};
        pollfd p{latch_read.load(), POLLIN, 0};
        ppoll(&p, 1, &timeout, nullptr);  // early (a signal) or late: the clock decides
    }
}

int TcpConnectWithin(Socket s, uint16_t port, const char* ipv4, int timeout_ms) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // The forms inet_addr takes ("127.1", "0x7f.0.0.1", ...); text that is
    // none of them is refused rather than sent to the broadcast address.
    if (ipv4 == nullptr || inet_aton(ipv4, &target.sin_addr) == 0) {
        errno = EINVAL;
        return -1;
    }
    if (raised) {
        errno = EINTR;
        return -1;
    }
    SetBlocking(s, false);
    int result = connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (result != 0 && errno == EINPROGRESS) {
        switch (Wait(s, POLLOUT, timeout_ms)) {
            case WaitResult::kReady: {
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                result = error == 0 ? 0 : -1;
                errno = error;
                break;
            }
            case WaitResult::kTimedOut:
                errno = ETIMEDOUT;
                break;
            case WaitResult::kStopped:
                errno = EINTR;
                break;
            case WaitResult::kFailed:
                break;
        }
    }
    const int saved = errno;
    SetBlocking(s, true);
    errno = saved;
    return result;
}

}  // namespace platform
