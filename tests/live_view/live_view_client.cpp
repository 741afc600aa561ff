#include "tests/live_view/live_view_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include <httplib.h>

namespace live_view_test {

int StartLiveView(testing_support::ChildProcess& live_view) {
    const std::string key = "listening on http://127.0.0.1:";
    if (!live_view.Start({"live_view", "--listen", "127.0.0.1:0"}, {}, true)) return 0;
    if (!live_view.WaitForOutput(key, testing_support::kPatientMs) || !live_view.WaitForOutput("/ (", testing_support::kPatientMs)) return 0;
    const std::string& out = live_view.Output();
    return std::atoi(out.c_str() + out.find(key) + key.size());
}

namespace {

httplib::Client Client(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(3, 0);
    client.set_read_timeout(3, 0);
    client.set_keep_alive(false);
    return client;
}

void TakeHeaders(const httplib::Response& res, Reply* reply) {
    reply->status = res.status;
    reply->content_type = res.get_header_value("Content-Type");
    reply->frame_id = res.get_header_value("X-Frame-Id");
}

}  // namespace

Reply Get(int port, const std::string& path) {
    Reply reply;
    httplib::Client client = Client(port);
    if (auto res = client.Get(path)) {
        TakeHeaders(*res, &reply);
        reply.body = res->body;
    }
    return reply;
}

Reply GetStream(int port, const std::string& path, bool (*done)(const std::string& body), int timeout_ms) {
    Reply reply;
    const long long end = testing_support::NowMs() + timeout_ms;
    httplib::Client client = Client(port);
    client.Get(
        path,
        [&](const httplib::Response& res) {
            TakeHeaders(res, &reply);
            return true;
        },
        [&](const char* data, size_t length) {
            reply.body.append(data, length);
            return !done(reply.body) && testing_support::NowMs() < end;
        });
    return reply;
}

namespace {

// Sends request on a new connection and reads the answer's status code
// into *status (0 when none came within 3 s); returns the socket.
int Exchange(int port, const std::string& request, int* status) {
    *status = 0;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    timeval tv{3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // The server may answer and close before it has read all of an
        // oversize request: what it answered still counts.
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[16];  // no further than the status line
        while (answer.find("\r\n") == std::string::npos && answer.size() < 64) {
            const ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    if (answer.compare(0, 9, "HTTP/1.1 ") == 0) *status = std::atoi(answer.c_str() + 9);
    return s;
}

}  // namespace

int RawStatus(int port, const std::string& request) {
    int status = 0;
    const int s = Exchange(port, request, &status);
    if (s >= 0) close(s);
    return status;
}

int OpenStalled(int port, const std::string& path) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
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
    return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", status);
}

std::vector<Part> PictureParts(const std::string& body) {
    std::vector<Part> parts;
    const std::string length_key = "Content-Length: ";
    const std::string id_key = "X-Frame-Id: ";
    size_t at = 0;
    for (;;) {
        const size_t length_at = body.find(length_key, at);
        const size_t data_at = body.find("\r\n\r\n", at);
        if (length_at == std::string::npos || data_at == std::string::npos || length_at > data_at) break;
        const size_t length = std::strtoul(body.c_str() + length_at + length_key.size(), nullptr, 10);
        if (body.size() < data_at + 4 + length) break;
        Part part;
        const size_t id_at = body.find(id_key, at);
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
        if (event.compare(0, 6, "data: ") == 0) data.push_back(event.substr(6));
        at = end + 2;
    }
    return data;
}

long long JsonNumber(const std::string& json, const std::string& key, long long def) {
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
    return JsonNumber(status_json.substr(block_at, status_json.find('}', block_at) - block_at), "frame_id");
}

std::string BlockSession(const std::string& status_json, const std::string& block) {
    return BlockField(status_json, block, "session");
}

}  // namespace live_view_test
