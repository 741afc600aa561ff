/*
 * Parses an HTTP reply that arrives in pieces. ReadHead gathers each head line into line_, keeping
 * at most kLineKept - 1 bytes but counting its whole length. EndHeadLine takes the first non-blank
 * line as the status line and watches for a chunked Transfer-Encoding, and the blank line after
 * the status line sets state_ to kPlain or kChunkSize. Read then returns body runs that point into
 * the caller's chunk, and feeds chunked framing byte by byte to ReadChunkFraming, with chunk_left_
 * carried across calls. kEnded and kBad stay set until Reset.
 */
#include "camera_producer/http_reply.h"

#include <cstring>

namespace {

// A chunk larger than this is taken for broken framing rather than waited for.
constexpr int64_t kLargestChunk = int64_t{1} << 40;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text (zero-terminated) holds word, ignoring letter case.
bool ContainsNoCase(const char* text, const char* word) {
    // word is compared as given against lowered text, so it must be lower-case; the inner loop
    // stops at text's terminator, so a match cannot run past it.
    const size_t n = std::strlen(word);
    for (; *text != '\0'; ++text) {
        size_t i = 0;
        while (i < n && text[i] != '\0' && Lower(text[i]) == word[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

// prefix must be lower-case; a text shorter than prefix fails at its terminator, which no prefix
// letter equals, before anything further is read.
bool StartsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++prefix, ++text) {
        if (Lower(*text) != *prefix) return false;
    }
    return true;
}

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "HTTP/1.1 200 OK" gives 200; anything that is no status line gives 0.
int ParseStatusCode(const char* line) {
    // Any run of digits and dots may follow "HTTP/"; then one space, exactly three digits, and a
    // space or the end: "HTTP/1.1 404 Not Found" gives 404, "HTTP/1.1 2000" gives 0.
    if (std::strncmp(line, "HTTP/", 5) != 0) return 0;
    const char* p = line + 5;
    while ((*p >= '0' && *p <= '9') || *p == '.') ++p;
    if (*p != ' ') return 0;
    ++p;
    int code = 0;
    for (int i = 0; i < 3; ++i, ++p) {
        if (*p < '0' || *p > '9') return 0;
        code = code * 10 + (*p - '0');
    }
    return (*p == '\0' || *p == ' ') ? code : 0;
}

}  // namespace

void HttpReply::Reset() {
    state_ = kHead;
    status_code_ = 0;
    chunked_ = false;
    status_seen_ = false;
    status_line_[0] = '\0';
    line_length_ = 0;
    head_bytes_ = 0;
    framing_bytes_ = 0;
    chunk_left_ = 0;
    size_digits_ = false;
    trailer_line_empty_ = true;
}

void HttpReply::EndHeadLine() {
    int kept = line_length_ < kLineKept - 1 ? line_length_ : kLineKept - 1;
    // A trailing '\r' is dropped only when the whole line fit: in a line clipped to 255 bytes, the
    // last kept byte is not the line's end.
    if (kept > 0 && line_length_ <= kLineKept - 1 && line_[kept - 1] == '\r') --kept;
    line_[kept] = '\0';
    if (!status_seen_) {
        if (kept == 0 && line_length_ <= 1) return;  // blank lines before the status line
        status_seen_ = true;
        std::memcpy(status_line_, line_, static_cast<size_t>(kept) + 1);
        status_code_ = ParseStatusCode(status_line_);
    } else if (StartsWithNoCase(line_, "transfer-encoding:") && ContainsNoCase(line_ + 18, "chunked")) {
        chunked_ = true;
    }
}

HttpStep HttpReply::ReadHead(const uint8_t* chunk, int length, int* pos) {
    while (*pos < length) {
        const int head_left = kLongestHead - head_bytes_;
        if (head_left <= 0) return kHttpHeadTooLong;
        // Only as far as the head may still reach: its line feed must lie within.
        const int scan = length - *pos < head_left ? length - *pos : head_left;
        const void* hit = std::memchr(chunk + *pos, '\n', static_cast<size_t>(scan));
        const int end = hit == nullptr ? *pos + scan : static_cast<int>(static_cast<const uint8_t*>(hit) - chunk);
        const int room = kLineKept - 1 - line_length_;
        const int take = end - *pos;
        // Bytes past the first kLineKept - 1 of a line are counted but not kept; room is 0 or less
        // once the line is clipped.
        if (room > 0) std::memcpy(line_ + line_length_, chunk + *pos, static_cast<size_t>(take < room ? take : room));
        line_length_ += take;  // at most kLongestHead
        head_bytes_ += take;
        *pos = end;
        // No line feed within scan: either the chunk is used up, or head_left is now 0 and the
        // next round returns kHttpHeadTooLong.
        if (hit == nullptr) continue;
        ++*pos;  // past the line feed
        ++head_bytes_;
        const bool blank = line_length_ == 0 || (line_length_ == 1 && line_[0] == '\r');
        if (blank && status_seen_) {
            state_ = chunked_ ? kChunkSize : kPlain;
            line_length_ = 0;
            return kHttpHeadDone;
        }
        EndHeadLine();
        line_length_ = 0;
    }
    return kHttpNeedMore;
}

// One byte of chunk framing (size line, line end after the data, trailer).
HttpStep HttpReply::ReadChunkFraming(uint8_t c) {
    switch (state_) {
        case kChunkSize: {
            const int v = HexValue(c);
            if (v >= 0) {
                // Hex digits build the size, e.g. "1A" gives 26; the kLargestChunk bound keeps
                // chunk_left_ * 16 far from int64 overflow.
                chunk_left_ = chunk_left_ * 16 + v;
                size_digits_ = true;
                if (chunk_left_ > kLargestChunk) state_ = kBad;
                return kHttpNeedMore;
            }
            // A size line must start with a hex digit: a stray '\r' or ';' in that place is broken
            // framing.
            if (!size_digits_) {
                state_ = kBad;
                return kHttpNeedMore;
            }
            state_ = kChunkExtension;  // the byte after the digits starts the rest of the size line
            [[fallthrough]];
        }
        case kChunkExtension:
            // Through the fallthrough, a line feed right after the digits ("1A\n") ends the line
            // at once; an extension and its '\r' are skipped.
            if (c == '\n') {
                size_digits_ = false;
                // Size 0 is the last chunk: trailer lines follow until an empty one.
                if (chunk_left_ == 0) {
                    state_ = kTrailer;
                    trailer_line_empty_ = true;
                } else {
                    state_ = kChunkData;
                }
            }
            return kHttpNeedMore;
        case kChunkDataEnd:
            if (c == '\n') {
                state_ = kChunkSize;
            } else if (c != '\r') {
                state_ = kBad;
            }
            return kHttpNeedMore;
        case kTrailer:
            if (c == '\n') {
                // trailer_line_empty_ starts true, so "0\r\n\r\n" ends the body at its second line
                // feed.
                if (trailer_line_empty_) state_ = kEnded;
                trailer_line_empty_ = true;
            } else if (c != '\r') {
                trailer_line_empty_ = false;
            }
            return kHttpNeedMore;
        default:
            return kHttpNeedMore;
    }
}

HttpStep HttpReply::Read(const uint8_t* chunk, int length, int* pos, const uint8_t** body, int* body_length) {
    if (state_ == kHead) {
        const HttpStep step = ReadHead(chunk, length, pos);
        if (step != kHttpNeedMore) return step;
    }
    while (*pos < length) {
        switch (state_) {
            // A plain body has no end here: the rest of every chunk is body.
            case kPlain:
                *body = chunk + *pos;
                *body_length = length - *pos;
                *pos = length;
                return kHttpBody;
            case kChunkData: {
                const int available = length - *pos;
                const int take = chunk_left_ < available ? static_cast<int>(chunk_left_) : available;
                *body = chunk + *pos;
                *body_length = take;
                *pos += take;
                chunk_left_ -= take;
                // Resetting here makes the kLongestHead limit apply to each run of framing between
                // data bytes.
                framing_bytes_ = 0;
                if (chunk_left_ == 0) state_ = kChunkDataEnd;
                return kHttpBody;
            }
            case kEnded:
                *pos = length;
                return kHttpEnd;
            case kBad:
                return kHttpBadFraming;
            default:
                // Framing only, however long it goes on: a size line or a
                // trailer without end is as broken as a wrong byte.
                if (++framing_bytes_ > kLongestHead) {
                    state_ = kBad;
                    return kHttpBadFraming;
                }
                ReadChunkFraming(chunk[(*pos)++]);
                // Checked after each byte, so kHttpEnd or kHttpBadFraming comes back with *pos
                // just past the byte that caused it.
                if (state_ == kEnded) return kHttpEnd;
                if (state_ == kBad) return kHttpBadFraming;
        }
    }
    return kHttpNeedMore;
}
