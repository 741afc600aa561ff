/*
 * Serves one scripted TCP connection on loopback for a test. A background thread accepts the
 * client, reads its request and hands the socket to the script. The destructor joins that thread
 * before closing the listener, so the object must outlive the script. Send, PauseMs and
 * SilentUntilClosed are the steps scripts are built from.
 */
#include "tests/camera_producer/fake_camera_server.h"

#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

FakeCameraServer::FakeCameraServer(std::function<void(int fd, const std::string& request)> script) {
    listener_ = testing_support::ListenLoopback(&port_);
    thread_ = std::thread([this, script] {
        pollfd p{listener_, POLLIN, 0};
        // With no client within 10 s the script never runs, so a test that never connects does not
        // hold up the destructor's join.
        if (poll(&p, 1, 10000) != 1) return;  // nobody came
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        char buf[512];
        // Reads in 512-byte pieces, so the request can run up to 511 bytes past 4096 and may
        // include bytes after the blank line.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 4096) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        script(fd, request);
        close(fd);
    });
}

FakeCameraServer::~FakeCameraServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
}

bool FakeCameraServer::Send(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error return instead of SIGPIPE; partial sends
        // go round the loop.
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

void FakeCameraServer::PauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void FakeCameraServer::SilentUntilClosed(int fd, int timeout_ms) {
    const long long end = testing_support::NowMs() + timeout_ms;
    char sink[256];
    // The time left is recomputed from the deadline on each pass. The function returns on timeout,
    // a poll error, the client's close or a recv error, and discards whatever arrives.
    for (long long left = timeout_ms; left > 0; left = end - testing_support::NowMs()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return;
        if (recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}
