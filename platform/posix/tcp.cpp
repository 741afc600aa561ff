/*
 * Thin POSIX socket calls that hand back plain descriptors and byte counts, -1 on failure with
 * errno left for LastError, and kNothingWaiting when a non-waiting receive finds nothing. Address
 * lookup copies the first result into a fixed SocketAddress.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace platform {

// granted_version is written without a null check, and 0 is returned every time.
int StartSockets(uint16_t requested_version, uint16_t* granted_version) {
    // A peer that went away must end a send with an error, not the process.
    signal(SIGPIPE, SIG_IGN);
    *granted_version = requested_version;
    return 0;
}

void StopSockets() {}

Socket TcpSocket() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return kNoSocket;
    // Small request/answer packets: send them at once.
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

int TcpSend(Socket s, const void* data, int length) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even when StartSockets was never
    // called.
    const ssize_t n = send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

int TcpReceive(Socket s, void* buffer, int length) {
    const ssize_t n = recv(s, buffer, static_cast<size_t>(length), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

int TcpReceiveNow(Socket s, void* buffer, int length) {
    const ssize_t n = recv(s, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    // Both names are checked because they may or may not be the same value; a return of 0 still
    // means the peer closed.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothingWaiting : -1;
    return static_cast<int>(n);
}

int TcpPeekNow(Socket s, void* buffer, int length) {
    // MSG_PEEK leaves the bytes queued, so the next receive returns them again.
    const ssize_t n = recv(s, buffer, static_cast<size_t>(length), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothingWaiting : -1;
    return static_cast<int>(n);
}

bool TcpSetReceiveLowMark(Socket s, int bytes) {
    return setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

void TcpShutdown(Socket s) {
    // Unlike close, shutdown keeps the descriptor number taken, so a thread blocked on s wakes
    // without s being reused.
    if (s >= 0) shutdown(s, SHUT_RDWR);
}

void TcpClose(Socket s) {
    if (s >= 0) close(s);
}

int LastError() { return errno; }

bool ResolveListenAddress(const char* host, int port, SocketAddress* address) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // AI_NUMERICSERV takes the port as decimal text, 8080 as "8080", with no service lookup; only
    // the first result is used.
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return false;
    // An address that does not fit the buffer is refused, not truncated; found is freed either
    // way.
    const bool fits = found->ai_addrlen <= sizeof address->bytes;
    if (fits) {
        std::memcpy(address->bytes, found->ai_addr, found->ai_addrlen);
        address->length = static_cast<int>(found->ai_addrlen);
        address->ipv6 = found->ai_family == AF_INET6;
    }
    freeaddrinfo(found);
    return fits;
}

}  // namespace platform
