// Frame ids count and compare across the wrap from INT32_MAX to INT32_MIN.
// Built into the sanitizer trees too, where a signed overflow would stop it.
#include "common/frame_id.h"

#include <gtest/gtest.h>

namespace {

TEST(FrameId, CountsOnAcrossTheWrap) {
    const struct {
        int32_t id;
        int32_t next;
    } cases[] = {
        {1, 2}, {-1, 0}, {0, 1}, {INT32_MAX - 1, INT32_MAX}, {INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MIN + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(NextFrameId(c.id), c.next) << c.id;
}

TEST(FrameId, ComesAfterInSerialOrder) {
    const struct {
        int32_t a;
        int32_t b;
        bool after;
    } cases[] = {
        {2, 1, true},
        {1, 2, false},
        {7, 7, false},
        {INT32_MIN, INT32_MAX, true},
        {INT32_MAX, INT32_MIN, false},
        {INT32_MIN + 5, INT32_MAX - 5, true},
        {0, -1, true},
        {-1, 0, false},
        {INT32_MAX, 0, true},  // 2^31 - 1 ahead: the farthest still after
        {INT32_MIN, 0, false}, // 2^31 apart: neither way
        {0, INT32_MIN, false},
    };
    for (const auto& c : cases) EXPECT_EQ(FrameIdAfter(c.a, c.b), c.after) << c.a << " after " << c.b;
    // Every id comes after the one before it, the wrap included.
    for (int32_t id : {INT32_MAX, INT32_MIN, -1, 0, 41}) EXPECT_TRUE(FrameIdAfter(NextFrameId(id), id)) << id;
}

}  // namespace
