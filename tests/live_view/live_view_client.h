#pragma once
// Test side of live_view: starting it, plain and streamed HTTP requests to
// it on 127.0.0.1, and reading what it answers.
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace live_view_test {

// Starts live_view on a free loopback port (or on listen's port 0, with
// the extra options); returns the port, 0 on failure.
int StartLiveView(testing_support::ChildProcess& live_view, const std::string& listen = "127.0.0.1:0",
                  const std::vector<std::string>& options = {});

struct Reply {
    int status = 0;  // 0: no answer
    std::string content_type;
    std::string frame_id;  // the X-Frame-Id header, when there is one
    bool chunked = false;  // sent in the chunked transfer coding
    std::string body;
};

// A GET with a 3 s time-out.
Reply Get(int port, const std::string& path);

// A GET of a stream, read until done(body so far) says enough or
// timeout_ms passed; the body holds what was read.
Reply GetStream(int port, const std::string& path, bool (*done)(const std::string& body), int timeout_ms);

// Sends raw bytes on a new connection from the loopback address from and
// returns the status code of the answer (0 when none came within 3 s).
int RawStatus(int port, const std::string& request, const char* from = "127.0.0.1");

// A connection to 127.0.0.1:port from the loopback address from: its
// socket (the caller closes it), -1 on failure.
int Connect(int port, const char* from = "127.0.0.1");

// Whether the other end has closed s (or reset it): true when a
// receive finds its end or an error, false when nothing is waiting.
bool PeerClosed(int s);

// A line of /proc/<pid>/status such as "VmRSS" or "VmHWM", in kB; -1 when absent.
long long ProcessKb(int pid, const std::string& key);

// Sends a GET of path on a new connection, reads the status line of the
// answer into *status and leaves the connection open: returns its socket
// (the caller closes it), -1 on failure.
int OpenRaw(int port, const std::string& path, int* status);

// Sends a GET of path on a new connection with a tiny receive buffer and
// never reads: a client that stalls. Returns its socket (the caller closes it).
int OpenStalled(int port, const std::string& path);

// One part of a multipart/x-mixed-replace picture stream.
struct Part {
    int frame_id = -1;
    std::string jpeg;
};
// The whole parts in body, in order.
std::vector<Part> PictureParts(const std::string& body);

// The data lines of unnamed server-sent events (robot samples) in body.
std::vector<std::string> EventData(const std::string& body);

// The number after "key": in a JSON text (a string number too); def when absent or null.
long long JsonNumber(const std::string& json, const std::string& key, long long def = -1);
// The "state" of block ("robot" or "camera") in a status JSON text.
std::string BlockState(const std::string& status_json, const std::string& block);
// The frame id of block's newest sample in a status JSON text; -1 for none.
long long BlockFrameId(const std::string& status_json, const std::string& block);
// The producer session of block in a status JSON text.
std::string BlockSession(const std::string& status_json, const std::string& block);

}  // namespace live_view_test
