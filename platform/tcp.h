#pragma once
#include <cstdint>

namespace platform {

using Socket = int;
constexpr Socket kNoSocket = -1;

// Socket layer start-up and clean-up (nothing to do on POSIX; the version
// granted is always the one asked for). StartSockets returns 0 on success.
int StartSockets(uint16_t requested_version, uint16_t* granted_version);
void StopSockets();

// A blocking IPv4 TCP socket, or kNoSocket.
Socket TcpSocket();

// One send; bytes sent or -1.
int TcpSend(Socket s, const void* data, int length);

// One blocking receive: bytes received, 0 when the peer closed, -1 on error.
int TcpReceive(Socket s, void* buffer, int length);

// Like TcpReceive but never waits: kNothingWaiting when no byte is ready.
constexpr int kNothingWaiting = -2;
int TcpReceiveNow(Socket s, void* buffer, int length);

// Copies up to length waiting bytes without taking them and without
// waiting: bytes copied, kNothingWaiting, 0 when the peer closed, or -1.
int TcpPeekNow(Socket s, void* buffer, int length);

// Waits on s (WaitReadable, a blocking receive) end only once at least
// bytes are waiting, or on the peer's close or an error; a receive that
// never waits still takes whatever is there. False when the system has no
// such setting (Windows) or refuses it; the mark is then as it was.
bool TcpSetReceiveLowMark(Socket s, int bytes);

// Ends both directions; a receive blocked on s returns at once. Only while
// s stays open: from another thread only when the owner cannot close it
// meanwhile (a stop request raises the stop latch instead).
void TcpShutdown(Socket s);

void TcpClose(Socket s);

// The platform's error code of the latest failed call (errno).
int LastError();

// Where a server listens, for a library that makes its socket itself: the
// system's socket address (a sockaddr_storage) of a host and port.
struct SocketAddress {
    alignas(8) unsigned char bytes[128] = {};
    int length = 0;
    bool ipv6 = false;
};

// host: a name or an IPv4 or IPv6 address (without brackets). False when
// it cannot be resolved.
bool ResolveListenAddress(const char* host, int port, SocketAddress* address);

}  // namespace platform
