#pragma once
// A scripted camera server on 127.0.0.1 for in-process tests: accepts one
// connection, reads the request and then runs the test's script on it.
#include <functional>
#include <string>
#include <thread>

class FakeCameraServer {
public:
    // script gets the connected socket and the request bytes it received
    // (at least through the blank line).
    explicit FakeCameraServer(std::function<void(int fd, const std::string& request)> script);
    ~FakeCameraServer();  // waits for the script to end

    int port() const { return port_; }

    // Helpers for scripts.
    static bool Send(int fd, const std::string& bytes);
    static void PauseMs(int ms);
    // Says nothing until the client closes the connection (or timeout_ms).
    static void SilentUntilClosed(int fd, int timeout_ms);

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};
