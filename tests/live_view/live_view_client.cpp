/*
 * Test-side client for live_view. StartLiveView launches the program and reads its port from the
 * announced address. Fetch sends a GET over loopback and feeds each received piece to Answer,
 * which parses the head once and then collects a plain or chunked body until the answer ends.
 * Exchange sends raw bytes and reads only as far as the status line, for RawStatus and OpenRaw.
 * The remaining functions scan text by substring search for stream parts, event data and status
 * JSON fields.
 */
#include "tests/live_view/live_view_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace live_view_test {

int StartLiveView(testing_support::ChildProcess& live_view, const std::string& listen,
                  const std::vector<std::string>& options) {
    // These tests look at other states than stale: a machine busy enough to
    // hold a producer up for a second must not make it look stale here.
    std::vector<std::string> argv = {"live_view", "--listen", listen, "--stale-after", "3600"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!live_view.Start(argv, {}, true)) return 0;
    // Both markers are awaited so the whole address, port digits included, is in the output before
    // it is parsed.
    if (!live_view.WaitForOutput("listening on http://", testing_support::kPatientMs) || !live_view.WaitForOutput("/ (", testing_support::kPatientMs)) return 0;
    const std::string& out = live_view.Output();
    const size_t end = out.find("/ (", out.find("listening on http://"));
    const size_t colon = out.rfind(':', end);
    return colon == std::string::npos ? 0 : std::atoi(out.c_str() + colon + 1);
}

namespace {

// The value of header name (case as sent) in an answer's head, "" when absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
    // The leading CRLF makes a match begin a header line, so the status line and headers that
    // merely end in name are skipped; matching is case-sensitive.
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// An answer read as it comes: the head, then the body, taken out of the
// chunked coding when it is chunked.
class Answer {
public:
    // Takes bytes received; false once the answer is complete.
    bool Take(const char* data, size_t size, Reply* reply) {
        raw_.append(data, size);
        if (!have_head_) {
            const size_t end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            // The head keeps the CRLF of its last line, so HeaderValue finds an end for the last
            // header too.
            const std::string head = raw_.substr(0, end + 2);
            if (head.compare(0, 9, "HTTP/1.1 ") == 0 || head.compare(0, 9, "HTTP/1.0 ") == 0) {
                // Status stays 0 unless the head starts with HTTP/1.0 or HTTP/1.1.
                reply->status = std::atoi(head.c_str() + 9);
            }
            reply->content_type = HeaderValue(head, "Content-Type");
            reply->frame_id = HeaderValue(head, "X-Frame-Id");
            chunked_ = HeaderValue(head, "Transfer-Encoding") == "chunked";
            reply->chunked = chunked_;
            const std::string length = HeaderValue(head, "Content-Length");
            // -1 marks no Content-Length: the body then runs until the connection closes or Fetch
            // times out.
            length_ = length.empty() ? -1 : std::atoll(length.c_str());
            // Removes the head and blank line; any bytes left over are the start of the body.
            raw_.erase(0, end + 4);
            have_head_ = true;
        }
        if (!chunked_) {
            reply->body += raw_;
            raw_.clear();
            // True means more is wanted. With length 10, a body of 10 bytes returns false; without
            // a length this never returns false.
            return length_ < 0 || static_cast<long long>(reply->body.size()) < length_;
        }
        // at_ is the offset in raw_ of the next chunk-size line. For "5\r\nhello\r\n" at 0:
        // line_end is 1, 1+2+5+2 = 10 bytes are needed, and at_ becomes 10.
        for (;;) {
            const size_t line_end = raw_.find("\r\n", at_);
            if (line_end == std::string::npos) return true;
            // strtoul stops at ';' or CR, so chunk extensions are ignored.
            const size_t size = std::strtoul(raw_.c_str() + at_, nullptr, 16);
            // The zero-size chunk ends the answer; trailers are not read.
            if (size == 0) return false;
            if (raw_.size() < line_end + 2 + size + 2) return true;
            reply->body.append(raw_, line_end + 2, size);
            at_ = line_end + 2 + size + 2;
            // Compacting only past 1 MiB avoids erasing the buffer on every chunk.
            if (at_ > (1u << 20)) {  // keeps what is kept small on a long stream
                raw_.erase(0, at_);
                at_ = 0;
            }
        }
    }

private:
    // Received bytes not yet consumed; in chunked mode it may hold chunks before at_ that have
    // already been taken.
    std::string raw_;
    size_t at_ = 0;
    bool have_head_ = false;
    bool chunked_ = false;
    long long length_ = -1;
};

// A GET of path, read until the answer ends, done(body so far) says enough
// or timeout_ms passed.
Reply Fetch(int port, const std::string& path, bool (*done)(const std::string& body), int timeout_ms) {
    Reply reply;
    const int s = Connect(port);
    if (s < 0) return reply;
    // Absolute deadline in ms, checked after each receive.
    const long long end = testing_support::NowMs() + timeout_ms;
    // The 200 ms receive time-out makes recv return EAGAIN regularly, so the deadline is
    // rechecked; without it a quiet stream could block past timeout_ms.
    timeval tv{0, 200 * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Connection: close lets an answer without a length end when the server closes.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        Answer answer;
        std::vector<char> buffer(64 * 1024);
        while (testing_support::NowMs() < end) {
            const ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
            // 0 means the server closed. Errors other than a time-out or interruption end the
            // read; those two retry.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
            if (n < 0) continue;
            if (!answer.Take(buffer.data(), static_cast<size_t>(n), &reply)) break;
            // done is consulted only once a status has been parsed, so it never judges a body
            // before the head.
            if (done != nullptr && reply.status != 0 && done(reply.body)) break;
        }
    }
    close(s);
    return reply;
}

}  // namespace

// No done callback: reading ends when the answer is complete, on close, or after 3 s.
Reply Get(int port, const std::string& path) { return Fetch(port, path, nullptr, 3000); }

Reply GetStream(int port, const std::string& path, bool (*done)(const std::string& body), int timeout_ms) {
    return Fetch(port, path, done, timeout_ms);
}

namespace {

// Sends request on a new connection and reads the answer's status code
// into *status (0 when none came within 3 s); returns the socket.
int Exchange(int port, const std::string& request, int* status, const char* from = "127.0.0.1") {
    *status = 0;
    const int s = Connect(port, from);
    if (s < 0) return -1;
    // Bounds the wait for the status line to 3 s.
    timeval tv{3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    {
        // The server may answer and close before it has read all of an
        // oversize request: what it answered still counts.
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[16];  // no further than the status line
        // Reads 16 bytes at a time until a CRLF or 64 bytes, leaving the rest of the answer in the
        // socket for the caller that keeps it.
        while (answer.find("\r\n") == std::string::npos && answer.size() < 64) {
            const ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    // Only an HTTP/1.1 status line counts here; anything else leaves 0.
    if (answer.compare(0, 9, "HTTP/1.1 ") == 0) *status = std::atoi(answer.c_str() + 9);
    return s;
}

}  // namespace

int Connect(int port, const char* from) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to from (port 0, so the kernel picks one) before connecting sets the source address,
    // letting a test appear as another client, such as 127.0.0.2.
    if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool PeerClosed(int s) {
    char byte;
    // MSG_PEEK leaves any data in place. MSG_DONTWAIT gives EAGAIN on an open, idle socket.
    // Pending data returns 1 and so counts as open.
    const ssize_t n = recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

long long ProcessKb(int pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The match includes the colon, so "VmRSS" does not match a longer name. For "VmRSS:
        // 1234 kB", atoll skips the spaces, stops at " kB" and gives 1234.
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::atoll(line.c_str() + key.size() + 1);
    }
    return -1;
}

int RawStatus(int port, const std::string& request, const char* from) {
    int status = 0;
    const int s = Exchange(port, request, &status, from);
    // The connection is closed as soon as the status is known.
    if (s >= 0) close(s);
    return status;
}

int OpenStalled(int port, const std::string& path) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // Set before connect, so the small buffer applies from the handshake on; nothing is ever read
    // from this socket.
    const int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(s);
        return -1;
    }
    return s;
}

int OpenRaw(int port, const std::string& path, int* status) {
    // The socket stays open, so an accepted stream keeps running on the server until the caller
    // closes it.
    return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", status);
}

std::vector<Part> PictureParts(const std::string& body) {
    std::vector<Part> parts;
    const std::string length_key = "Content-Length: ";
    const std::string id_key = "X-Frame-Id: ";
    size_t at = 0;
    for (;;) {
        // A part counts only when its Content-Length comes before its blank line and all of its
        // bytes are present. With the blank line at 80 and length 1000, body needs 1084 bytes, and
        // the next search starts at 1084.
        const size_t length_at = body.find(length_key, at);
        const size_t data_at = body.find("\r\n\r\n", at);
        // A Content-Length found past the blank line belongs to a later part, so this head has
        // none and parsing stops.
        if (length_at == std::string::npos || data_at == std::string::npos || length_at > data_at) break;
        const size_t length = std::strtoul(body.c_str() + length_at + length_key.size(), nullptr, 10);
        if (body.size() < data_at + 4 + length) break;
        Part part;
        const size_t id_at = body.find(id_key, at);
        // Without an X-Frame-Id in this part's head, frame_id stays -1.
        if (id_at != std::string::npos && id_at < data_at) part.frame_id = std::atoi(body.c_str() + id_at + id_key.size());
        part.jpeg = body.substr(data_at + 4, length);
        parts.push_back(part);
        at = data_at + 4 + length;
    }
    return parts;
}

std::vector<std::string> EventData(const std::string& body) {
    std::vector<std::string> data;
    size_t at = 0;
    for (;;) {
        const size_t end = body.find("\n\n", at);
        if (end == std::string::npos) break;
        const std::string event = body.substr(at, end - at);
        // Only events whose text begins "data: " are kept, so named events such as "event: status"
        // are skipped. A final event without its blank line is ignored.
        if (event.compare(0, 6, "data: ") == 0) data.push_back(event.substr(6));
        at = end + 2;
    }
    return data;
}

long long JsonNumber(const std::string& json, const std::string& key, long long def) {
    // Matches the first "key": anywhere in the text, with no space allowed after the colon. An
    // opening quote is skipped, so "12" reads as 12. For null, strtoll reads nothing and def is
    // returned.
    const std::string quoted = "\"" + key + "\":";
    const size_t at = json.find(quoted);
    if (at == std::string::npos) return def;
    const char* value = json.c_str() + at + quoted.size();
    if (*value == '"') ++value;
    char* end = nullptr;
    const long long number = std::strtoll(value, &end, 10);
    return end == value ? def : number;
}

namespace {

std::string BlockField(const std::string& status_json, const std::string& block, const std::string& field) {
    const size_t block_at = status_json.find("\"" + block + "\":{");
    if (block_at == std::string::npos) return "";
    const std::string key = "\"" + field + "\":\"";
    // The search runs from the block's opening onward, taking the first string value of field
    // after it; the value ends at the next double quote.
    const size_t at = status_json.find(key, block_at);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return status_json.substr(from, status_json.find('"', from) - from);
}

}  // namespace

std::string BlockState(const std::string& status_json, const std::string& block) {
    return BlockField(status_json, block, "state");
}

long long BlockFrameId(const std::string& status_json, const std::string& block) {
    const size_t block_at = status_json.find("\"" + block + "\":{");
    if (block_at == std::string::npos) return -1;
    // The text is cut at the first closing brace after the block's opening, so frame_id is looked
    // for only within that span.
    return JsonNumber(status_json.substr(block_at, status_json.find('}', block_at) - block_at), "frame_id");
}

std::string BlockSession(const std::string& status_json, const std::string& block) {
    return BlockField(status_json, block, "session");
}

}  // namespace live_view_test
