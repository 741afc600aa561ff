// Fuzzes the HTTP reply reader. Byte 0 picks the mode and byte 1 the size
// of the receives (1..256 bytes) that the input is cut into.
//  - mode even: the rest is a whole reply, read as it comes. Whatever it
//    holds, the reader must stay inside each receive, hand out body bytes
//    that lie in it, and give the same head, body and ending as when the
//    reply comes in one piece.
//  - mode odd: the rest is a body that is sent chunked (chunk sizes from
//    the mode byte, with extensions now and then) after a 200 head; the
//    reader must give back exactly that body, then the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_producer/http_reply.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

struct Reading {
    int status = -1;
    bool chunked = false;
    std::string body;
    HttpStep last = kHttpNeedMore;  // kHttpEnd, kHttpBadFraming or kHttpHeadTooLong once it came
};

Reading Read(const std::string& reply, size_t piece) {
    Reading r;
    HttpReply reader;
    std::vector<uint8_t> chunk;
    for (size_t at = 0; at < reply.size() && r.last == kHttpNeedMore; at += piece) {
        // Exactly as long as the receive: a read past it is an ASan report.
        chunk.assign(reply.begin() + static_cast<long>(at),
                     reply.begin() + static_cast<long>(std::min(reply.size(), at + piece)));
        const int length = static_cast<int>(chunk.size());
        int pos = 0;
        while (pos < length) {
            const uint8_t* body = nullptr;
            int body_length = 0;
            const int before = pos;
            const HttpStep step = reader.Read(chunk.data(), length, &pos, &body, &body_length);
            Require(pos >= before && pos <= length);
            if (step == kHttpHeadDone) {
                Require(r.status == -1);
                r.status = reader.StatusCode();
                r.chunked = reader.Chunked();
            } else if (step == kHttpBody) {
                Require(r.status != -1 && body_length > 0);
                Require(body >= chunk.data() && body + body_length <= chunk.data() + length);
                r.body.append(reinterpret_cast<const char*>(body), static_cast<size_t>(body_length));
            } else if (step == kHttpEnd || step == kHttpBadFraming || step == kHttpHeadTooLong) {
                r.last = step;
                break;
            } else {
                Require(pos == length);
            }
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const size_t piece = 1 + data[1];
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    if (mode % 2 == 0) {
        const Reading whole = Read(rest, rest.size() + 1);
        const Reading cut = Read(rest, piece);
        Require(cut.status == whole.status && cut.chunked == whole.chunked && cut.last == whole.last);
        Require(cut.body == whole.body);
        return 0;
    }
    const size_t chunk_size = 1 + (mode >> 1);
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n";
    char line[32];
    for (size_t at = 0; at < rest.size(); at += chunk_size) {
        const size_t n = std::min(chunk_size, rest.size() - at);
        snprintf(line, sizeof line, (at / chunk_size) % 3 == 1 ? "%zx;name=\"v\"\r\n" : "%zX\r\n", n);
        reply += line + rest.substr(at, n) + "\r\n";
    }
    reply += "0\r\n\r\n";
    const Reading r = Read(reply, piece);
    Require(r.status == 200 && r.chunked && r.body == rest && r.last == kHttpEnd);
    return 0;
}
