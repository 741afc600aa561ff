#include "camera_producer/frame_cutter.h"

#include <cstring>

namespace {

constexpr uint8_t kMarkerLead = 0xFF;
constexpr uint8_t kStartCode = 0xD8;
constexpr uint8_t kEndCode = 0xD9;

// Bytes of one search step, and the lanes of a 16-byte vector.
constexpr int kStep = 32;
using Lanes = uint8_t __attribute__((vector_size(16)));

// The index of the first byte whose lane is set in hits (all bits of a
// lane or none), or -1.
inline int FirstHit(Lanes hits) {
    uint64_t half[2];
    std::memcpy(half, &hits, sizeof half);
    if (half[0] != 0) return __builtin_ctzll(half[0]) / 8;
    if (half[1] != 0) return 8 + __builtin_ctzll(half[1]) / 8;
    return -1;
}

// Finds lead-then-code in [from, end). Returns the index of the code byte,
// or -1; then *last_is_ff tells whether the final byte was a lone 0xFF.
// The pair is looked for directly, 32 places at a time: entropy-coded
// picture data holds a stuffed 0xFF every few hundred bytes, so stopping
// at every 0xFF costs more than the bytes' own scan.
int FindMarker(const uint8_t* chunk, int from, int end, uint8_t code, bool* last_is_ff) {
    *last_is_ff = false;
    int i = from;
    // Lead bytes at i .. i+kStep-1, their next bytes up to i+kStep.
    for (; i + kStep < end; i += kStep) {
        Lanes lead0, lead1, next0, next1;
        std::memcpy(&lead0, chunk + i, 16);
        std::memcpy(&lead1, chunk + i + 16, 16);
        std::memcpy(&next0, chunk + i + 1, 16);
        std::memcpy(&next1, chunk + i + 17, 16);
        const Lanes hits0 = reinterpret_cast<Lanes>((lead0 == kMarkerLead) & (next0 == code));
        const Lanes hits1 = reinterpret_cast<Lanes>((lead1 == kMarkerLead) & (next1 == code));
        if (FirstHit(hits0 | hits1) < 0) continue;
        const int first = FirstHit(hits0);
        return i + 1 + (first >= 0 ? first : 16 + FirstHit(hits1));
    }
    for (; i + 1 < end; ++i) {
        if (chunk[i] == kMarkerLead && chunk[i + 1] == code) return i + 1;
    }
    *last_is_ff = end > from && chunk[end - 1] == kMarkerLead;
    return -1;
}

}  // namespace

void FrameCutter::Reset() {
    in_frame_ = false;
    oversize_ = false;
    previous_was_ff_ = false;
    frame_length_ = 0;
    dropped_length_ = 0;
    outside_ = 0;
    latest_gap_ = -1;
    in_chunk_ = nullptr;
    whole_in_chunk_ = nullptr;
}

CutResult FrameCutter::Cut(const uint8_t* chunk, int length, int* pos) {
    while (*pos < length) {
        const CutResult r = !in_frame_ ? Hunt(chunk, length, pos)
                            : oversize_ ? Skip(chunk, length, pos)
                                        : Assemble(chunk, length, pos);
        if (r != kCutNeedMore) return r;
    }
    // The chunk ends inside a picture: the part of it that lies there is
    // kept before the chunk's bytes go.
    if (in_chunk_ != nullptr) {
        std::memcpy(frame_, in_chunk_, static_cast<size_t>(frame_length_));
        in_chunk_ = nullptr;
    }
    return kCutNeedMore;
}

CutResult FrameCutter::Hunt(const uint8_t* chunk, int length, int* pos) {
    int code;
    const bool carried = previous_was_ff_ && chunk[*pos] == kStartCode;
    if (carried) {
        code = *pos;  // its 0xFF ended the bytes examined before
        frame_[0] = kMarkerLead;
        frame_[1] = kStartCode;
        latest_gap_ = outside_ - 1;
    } else {
        bool last_is_ff = false;
        code = FindMarker(chunk, *pos, length, kStartCode, &last_is_ff);
        if (code < 0) {
            previous_was_ff_ = last_is_ff;  // may meet its 0xD8 in the next chunk
            outside_ += length - *pos;
            *pos = length;
            return kCutNeedMore;
        }
        latest_gap_ = outside_ + (code - 1 - *pos);
    }
    outside_ = 0;
    in_chunk_ = carried ? nullptr : chunk + code - 1;
    previous_was_ff_ = false;
    in_frame_ = true;
    frame_length_ = 2;
    *pos = code + 1;  // the end search starts after the whole start marker
    return kCutNeedMore;
}

CutResult FrameCutter::Assemble(const uint8_t* chunk, int length, int* pos) {
    const int room = kFrameCapacity - frame_length_;
    if (previous_was_ff_ && chunk[*pos] == kEndCode) {
        previous_was_ff_ = false;
        *pos += 1;
        if (room < 1) {
            in_frame_ = false;
            dropped_length_ = frame_length_ + 1;
            return kCutDropped;
        }
        in_frame_ = false;
        frame_[frame_length_++] = kEndCode;  // it began in an earlier chunk: it is in frame_
        whole_in_chunk_ = nullptr;
        return kCutFrame;
    }
    // Only bytes that still fit are copied: past them the picture is too
    // long whatever follows, and the rest of it is only counted.
    const int available = length - *pos;
    const int window_end = *pos + (available < room ? available : room);
    bool last_is_ff = false;
    const int code = FindMarker(chunk, *pos, window_end, kEndCode, &last_is_ff);
    const int take_end = code >= 0 ? code + 1 : window_end;
    if (in_chunk_ == nullptr) std::memcpy(frame_ + frame_length_, chunk + *pos, static_cast<size_t>(take_end - *pos));
    frame_length_ += take_end - *pos;
    *pos = take_end;
    if (code >= 0) {
        previous_was_ff_ = false;
        in_frame_ = false;
        whole_in_chunk_ = in_chunk_;
        in_chunk_ = nullptr;
        return kCutFrame;
    }
    previous_was_ff_ = last_is_ff;
    if (window_end < length) {
        // Full, and more bytes follow without an end marker in reach.
        oversize_ = true;
        dropped_length_ = frame_length_;
        in_chunk_ = nullptr;  // only counted from here on
    }
    return kCutNeedMore;
}

CutResult FrameCutter::Skip(const uint8_t* chunk, int length, int* pos) {
    if (previous_was_ff_ && chunk[*pos] == kEndCode) {
        *pos += 1;
        dropped_length_ += 1;
    } else {
        bool last_is_ff = false;
        const int code = FindMarker(chunk, *pos, length, kEndCode, &last_is_ff);
        const int end = code >= 0 ? code + 1 : length;
        dropped_length_ += end - *pos;
        *pos = end;
        if (code < 0) {
            previous_was_ff_ = last_is_ff;
            return kCutNeedMore;
        }
    }
    previous_was_ff_ = false;
    in_frame_ = false;
    oversize_ = false;
    return kCutDropped;
}
