#pragma once
// The picture the camera test helpers publish: a JPEG start marker, bytes
// that depend on the frame id, an end marker, and 0xEE past the length so
// that a copy of the whole area can be told from a copy of the length only.
// ctypes_consumer.py computes the same bytes.
#include <cstdint>
#include <cstring>

#include "common/qeb_frame_block.h"

namespace testing_support {

constexpr int kTestPictureLength = 3000;

inline uint8_t TestPictureByte(int index, int length, int frame_id) {
    if (index >= length) return 0xEE;
    if (index == 0 || index == length - 2) return 0xFF;
    if (index == 1) return 0xD8;
    if (index == length - 1) return 0xD9;
    return static_cast<uint8_t>((index * 7 + frame_id) & 0x7F);
}

// A whole block image as the producer publishes it.
inline void FillTestImage(QebFrameBlock* image, int frame_id, double elapsed, int length) {
    std::memset(image, 0, sizeof *image);
    image->header.connected = 1;
    image->header.frame_id = frame_id;
    image->header.stamp = TimeValue{1700000000, 250000};
    image->header.elapsed_seconds = elapsed;
    image->frame.length = length;
    for (int i = 0; i < kJpegAreaSize; ++i) image->frame.data[i] = TestPictureByte(i, length, frame_id);
}

}  // namespace testing_support
