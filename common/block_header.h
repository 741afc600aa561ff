#pragma once
#include <cstddef>
#include <cstdint>

#include "common/time_value.h"

// Leading 24 bytes of both shared blocks.
struct BlockHeader {
    uint8_t connected;  // 1 as written by a producer, 0 once a consumer cleared it
    uint8_t fill[3];
    int32_t frame_id;
    TimeValue stamp;
    double elapsed_seconds;
};
static_assert(sizeof(BlockHeader) == 24, "BlockHeader is 24 bytes");
static_assert(offsetof(BlockHeader, connected) == 0, "connected flag at 0");
static_assert(offsetof(BlockHeader, frame_id) == 4, "frame id at 4");
static_assert(offsetof(BlockHeader, stamp) == 8, "time stamp at 8");
static_assert(offsetof(BlockHeader, elapsed_seconds) == 16, "elapsed seconds at 16");
