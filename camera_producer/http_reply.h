#pragma once
#include <cstdint>

// Reads the camera server's HTTP reply as it arrives in chunks of any size:
// the head (status line and headers, up to kLongestHead bytes), then the
// body, plain or sent with "Transfer-Encoding: chunked", whose framing it
// takes out. Pure: no I/O, no allocation.

// A head or a run of chunk framing longer than this is refused rather than
// read on for ever: a server that sends one without end would otherwise
// keep the reader busy while bytes keep coming, past any stall time-out.
constexpr int kLongestHead = 64 * 1024;

enum HttpStep {
    kHttpNeedMore,     // the chunk is used up; feed the next one
    kHttpHeadDone,     // the head ended: StatusCode(), StatusLine() and Chunked() hold
    kHttpBody,         // *body .. *body + *body_length: body bytes, inside the chunk
    kHttpEnd,          // a chunked body ended with its last chunk
    kHttpBadFraming,   // chunked framing that does not parse, or runs past kLongestHead bytes
    kHttpHeadTooLong,  // the head went past kLongestHead bytes without its blank line
};

class HttpReply {
public:
    // Examines chunk[*pos .. length) and advances *pos past what it used.
    // Returns at the end of the head, at each run of body bytes, or at the
    // chunk's end.
    HttpStep Read(const uint8_t* chunk, int length, int* pos, const uint8_t** body, int* body_length);

    // The status code of an "HTTP/x.y NNN ..." status line, 0 for anything else.
    int StatusCode() const { return status_code_; }
    // The status line without its line end (its first bytes, if it is long).
    const char* StatusLine() const { return status_line_; }
    bool Chunked() const { return chunked_; }

    // Back to the start of a reply.
    void Reset();

private:
    enum State { kHead, kPlain, kChunkSize, kChunkExtension, kChunkData, kChunkDataEnd, kTrailer, kEnded, kBad };

    HttpStep ReadHead(const uint8_t* chunk, int length, int* pos);
    void EndHeadLine();
    HttpStep ReadChunkFraming(uint8_t c);

    static constexpr int kLineKept = 256;

    State state_ = kHead;
    int status_code_ = 0;
    bool chunked_ = false;
    bool status_seen_ = false;
    char status_line_[kLineKept] = {};
    char line_[kLineKept] = {};  // the current head line's first bytes
    int line_length_ = 0;        // its whole length so far
    int head_bytes_ = 0;         // bytes of the head so far, blank lines before the status line included
    int framing_bytes_ = 0;      // chunk framing bytes since the latest data byte
    int64_t chunk_left_ = 0;     // chunk size being read, then data bytes still to come
    bool size_digits_ = false;   // the size line has at least one hex digit
    bool trailer_line_empty_ = true;
};
