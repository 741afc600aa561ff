#pragma once
#include <cstdint>

// The connection to the camera server: sends the stream request and cuts
// JPEG pictures out of whatever the server streams back. All of its state
// is held once per process, so a process has at most one client.
class QebStreamClient {
public:
    QebStreamClient() {}

    // Connects to the server at ip (dotted IPv4 text) on port (low 16 bits).
    bool Connect(int32_t port, const char* ip);

    // Sends the stream request and reads the start of the reply, unexamined.
    bool StartStreaming();

    // Waits for the next complete picture and writes its length to *out and
    // its bytes right after that int32 (a QebJpegFrame layout). When more
    // pictures are already waiting, the newest one is delivered. Returns the
    // length, or 0 when the stream failed or was closed.
    int32_t GetQEBNextFrame(int32_t* out);

    void Close();
    void Reset();

    // Wakes a GetQEBNextFrame blocked on the connection; it then returns 0.
    // Safe in a signal handler.
    static void Interrupt();
};
