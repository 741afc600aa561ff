#pragma once
#include <cstdint>

#include "common/qeb_frame_block.h"

// Cuts JPEG pictures out of a byte stream that arrives in chunks of any
// size. A picture runs from a start marker (FF D8) through the first end
// marker (FF D9) after it; markers split across chunks are found, and bytes
// between pictures never become part of one. Pure: no I/O, no allocation.
// A picture is kept whole up to the block's JPEG area; a longer one is
// passed over up to its end marker and reported with its length.
constexpr int kFrameCapacity = kJpegAreaSize;

enum CutResult {
    kCutNeedMore,   // the chunk is used up; feed the next one
    kCutFrame,      // a complete picture is in Frame() / FrameLength()
    kCutDropped,    // a picture longer than kFrameCapacity ended; its length is DroppedLength()
};

class FrameCutter {
public:
    // Examines chunk[*pos .. length) and advances *pos past what it examined.
    // Returns at the first completed or dropped picture, or at the chunk's
    // end. Each byte is examined once and copied at most once: a picture
    // that lies whole in one chunk is not copied at all.
    CutResult Cut(const uint8_t* chunk, int length, int* pos);

    // The picture of the latest kCutFrame: inside the chunk it came in, or
    // in the cutter's own buffer when it came in pieces. Valid until the
    // next Cut, and only while that chunk's bytes stay as they were.
    const uint8_t* Frame() const { return whole_in_chunk_ != nullptr ? whole_in_chunk_ : frame_; }
    int FrameLength() const { return frame_length_; }
    // Whether Frame() lies in the chunk it came in rather than in the cutter's buffer.
    bool FrameInChunk() const { return whole_in_chunk_ != nullptr; }

    // Length of the picture of the latest kCutDropped, both markers included.
    int64_t DroppedLength() const { return dropped_length_; }

    // Bytes that lay between the picture before the latest start marker
    // and that marker (from the stream's start for the first): a part head
    // and whatever else the server sends between pictures. -1 before any.
    int64_t LatestGap() const { return latest_gap_; }
    // Bytes examined outside any picture since the latest one ended.
    int64_t BytesSincePicture() const { return outside_; }

    // True while a picture has started but not yet ended.
    bool InFrame() const { return in_frame_; }

    // Forgets any partial picture and any pending marker byte.
    void Reset();

private:
    CutResult Hunt(const uint8_t* chunk, int length, int* pos);
    CutResult Assemble(const uint8_t* chunk, int length, int* pos);
    CutResult Skip(const uint8_t* chunk, int length, int* pos);

    bool in_frame_ = false;
    bool oversize_ = false;         // the picture outgrew the capacity: counted, not kept
    bool previous_was_ff_ = false;  // the last byte examined was 0xFF
    int frame_length_ = 0;
    int64_t dropped_length_ = 0;    // bytes of the oversize picture so far
    int64_t outside_ = 0;
    int64_t latest_gap_ = -1;
    // The picture so far lies in the current chunk from here and none of it
    // is in frame_ yet; nullptr once it is copied there (when the chunk ends
    // inside it) or when it began in an earlier chunk.
    const uint8_t* in_chunk_ = nullptr;
    const uint8_t* whole_in_chunk_ = nullptr;  // the latest complete picture, when it never left its chunk
    uint8_t frame_[kFrameCapacity];
};
