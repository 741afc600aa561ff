// Winsock 2. Socket handles are kernel handles, which fit in 32 bits
// (Windows keeps them so for 32/64-bit interoperation), so they travel as
// the layer's int Socket.
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

SOCKET Native(Socket s) { return static_cast<SOCKET>(static_cast<unsigned int>(s)); }

// Whether a receive on s would return at once (bytes, close or error).
bool Ready(Socket s) {
    WSAPOLLFD p{};
    p.fd = Native(s);
    p.events = POLLRDNORM;
    return WSAPoll(&p, 1, 0) > 0;
}

}  // namespace

int StartSockets(uint16_t requested_version, uint16_t* granted_version) {
    WSADATA data;
    const int err = WSAStartup(requested_version, &data);
    if (err != 0) return err;
    *granted_version = data.wVersion;
    return 0;
}

void StopSockets() { WSACleanup(); }

Socket TcpSocket() {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    // Not handed down to child processes.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Small request/answer packets: send them at once.
    const BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return static_cast<Socket>(s);
}

int TcpSend(Socket s, const void* data, int length) {
    const int n = send(Native(s), static_cast<const char*>(data), length, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int TcpReceive(Socket s, void* buffer, int length) {
    const int n = recv(Native(s), static_cast<char*>(buffer), length, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int TcpReceiveNow(Socket s, void* buffer, int length) {
    if (!Ready(s)) return kNothingWaiting;
    return TcpReceive(s, buffer, length);
}

int TcpPeekNow(Socket s, void* buffer, int length) {
    if (!Ready(s)) return kNothingWaiting;
    const int n = recv(Native(s), static_cast<char*>(buffer), length, MSG_PEEK);
    return n == SOCKET_ERROR ? -1 : n;
}

// Winsock accepts SO_RCVLOWAT in name only: its waits ignore it.
bool TcpSetReceiveLowMark(Socket, int) { return false; }

void TcpShutdown(Socket s) {
    if (s == kNoSocket) return;
    shutdown(Native(s), SD_BOTH);
    // shutdown does not end a receive that already blocks; cancelling the
    // socket's I/O does.
    CancelIoEx(reinterpret_cast<HANDLE>(Native(s)), nullptr);
}

void TcpClose(Socket s) {
    if (s != kNoSocket) closesocket(Native(s));
}

int LastError() { return WSAGetLastError(); }

bool ResolveListenAddress(const char* host, int port, SocketAddress* address) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return false;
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
