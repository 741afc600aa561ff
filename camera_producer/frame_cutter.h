#pragma once
#include <cstdint>

// Cuts JPEG pictures out of a byte stream that arrives in chunks of any
// size. A picture runs from a start marker (FF D8) through the first end
// marker (FF D9) after it; markers split across chunks are found, and bytes
// between pictures never become part of one. Pure: no I/O, no allocation.
constexpr int kFrameCapacity = 20000;

enum CutResult {
    kCutNeedMore,   // the chunk is used up; feed the next one
    kCutFrame,      // a complete picture is in Frame() / FrameLength()
    kCutDropped,    // a picture outgrew kFrameCapacity and was dropped; hunting again
};

class FrameCutter {
public:
    // Examines chunk[*pos .. length) and advances *pos past what it examined.
    // Returns at the first completed or dropped picture, or at the chunk's
    // end. Each byte is examined once and copied at most once.
    CutResult Cut(const uint8_t* chunk, int length, int* pos);

    // The picture of the latest kCutFrame; valid until the next Cut.
    const uint8_t* Frame() const { return frame_; }
    int FrameLength() const { return frame_length_; }

    // True while a picture has started but not yet ended.
    bool InFrame() const { return in_frame_; }

    // Forgets any partial picture and any pending marker byte.
    void Reset();

private:
    CutResult Hunt(const uint8_t* chunk, int length, int* pos);
    CutResult Assemble(const uint8_t* chunk, int length, int* pos);

    bool in_frame_ = false;
    bool previous_was_ff_ = false;  // the last byte examined was 0xFF
    int frame_length_ = 0;
    uint8_t frame_[kFrameCapacity];
};
