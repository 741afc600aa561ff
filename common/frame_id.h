#pragma once
// Frame ids count up by one per sample and wrap from INT32_MAX to INT32_MIN,
// as the block's 32-bit word does. The count is done on the unsigned bit
// pattern, where the wrap is defined, and compared the same way.
#include <cstdint>

// The frame id after id.
inline int32_t NextFrameId(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) + 1u); }

// Whether frame id a comes after b: serial-number order, so INT32_MIN comes
// after INT32_MAX. Ids 2^31 apart are neither before nor after each other.
inline bool FrameIdAfter(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) > 0;
}
