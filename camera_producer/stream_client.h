#pragma once
#include <cstdint>

#include "common/repeat_limiter.h"
#include "common/silence_watch.h"

// Says when the camera has sent no picture for a while; the client's waits
// for the server's bytes say it as it falls due. Started and told of
// pictures by the streaming loop; unstarted, it says nothing.
extern SilenceWatch cameraSilence;

// The connection to the camera server: sends the stream request, reads the
// reply's head and cuts JPEG pictures out of its body. All of its state is
// held once per process, so a process has at most one client.
class QebStreamClient {
public:
    QebStreamClient() {}

    // The request's path ("/cameras/1?q=30" until set; the text must stay
    // valid) and how long the server may stay silent, in milliseconds,
    // before the stream counts as lost (negative: no limit). Take effect at
    // the next Connect.
    static void Configure(const char* request_path, int stall_timeout_ms);

    // Connects to the server at ip (dotted IPv4 text) on port (low 16 bits).
    // A connection still open from before is closed first.
    bool Connect(int32_t port, const char* ip);

    // Sends the stream request and reads the reply's head. False, with a
    // message, when that fails, the head is longer than 64 KB or the reply
    // is not 200.
    bool StartStreaming();

    // Waits for the next complete picture and writes its length to *out and
    // its bytes right after that int32 (a QebJpegFrame layout). When more
    // pictures are already waiting, the newest one is delivered. Returns the
    // length, or 0 when the stream failed, stalled or was closed (said on the
    // console) or a stop was requested (said nothing).
    int32_t GetQEBNextFrame(int32_t* out);

    // The same, but a picture that came whole in one receive is left where
    // it is, saving a copy: *picture points at its bytes and only its length
    // is written to *out. The *headroom bytes before it are spent and may be
    // overwritten. Both stay valid until the next call. When the picture had
    // to be put together (or the call failed), *picture is null and the
    // picture is in out as with GetQEBNextFrame.
    int32_t GetQEBNextFrameInPlace(int32_t* out, uint8_t** picture, int* headroom);

    // Whether the latest GetQEBNextFrame had to wait for the server.
    bool WaitedForServer() const;

    // Waits until the server sends more (up to the stall time-out, or until a
    // stop) when nothing is in hand; a failure is reported by the next
    // GetQEBNextFrame. Lets a paced loop wake once a picture when the camera's
    // pictures come after the end of its period.
    void WaitForServer();

    void Close();
    void Reset();

    // Wakes every wait of the client (and of the whole process) for good:
    // the platform's stop latch. Safe in a signal handler.
    static void Interrupt();

private:
    // A camera set to too high a quality sends every picture too long.
    RepeatLimiter oversize_lines_;
};
