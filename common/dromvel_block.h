/*
 * Fixes the byte layout of the robot's 80-byte shared block: a BlockHeader, then thirteen int32
 * sample fields from offset 24, then 4 fill bytes. The static_asserts pin the size and every
 * field's offset, so a change in the header's size, the field order or the padding fails the build
 * instead of silently moving bytes under readers. kDromvelBlockName is the name the block is
 * opened under.
 */
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/block_header.h"

// The robot sample: eleven sensor fields, then the two commanded speeds.
struct DromvelSample {
    int32_t batVoltage;
    int32_t speedFrontLeft;
    int32_t speedRearLeft;
    int32_t speedFrontRight;
    int32_t speedRearRight;
    int32_t irLeft;
    int32_t irRight;
    int32_t irLeft2;
    int32_t irRight2;
    int32_t odometryLeft;
    int32_t odometryRight;
    int32_t leftSpeed;
    int32_t rightSpeed;
};
// 13 fields of 4 bytes each make 52, so no padding is allowed between them.
static_assert(sizeof(DromvelSample) == 52, "13 int32 without gaps");

// The robot's 80-byte shared block.
struct DromvelBlock {
    // The header must be exactly 24 bytes, since the sample is asserted to start at offset 24.
    BlockHeader header;
    DromvelSample sample;
    // 24 + 52 = 76, and these 4 bytes bring the block to 80.
    uint8_t fill[4];
};

// This must equal sizeof(DromvelBlock); the assert below checks it.
constexpr int kDromvelBlockSize = 80;
constexpr const char kDromvelBlockName[] = "DromvelSharedMemoryFile";

static_assert(sizeof(DromvelBlock) == kDromvelBlockSize, "DromvelBlock is 80 bytes");
static_assert(offsetof(DromvelBlock, sample) == 24, "sample at 24");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, batVoltage) == 24, "batVoltage at 24");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, speedFrontLeft) == 28, "speedFrontLeft at 28");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, speedRearLeft) == 32, "speedRearLeft at 32");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, speedFrontRight) == 36, "speedFrontRight at 36");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, speedRearRight) == 40, "speedRearRight at 40");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, irLeft) == 44, "irLeft at 44");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, irRight) == 48, "irRight at 48");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, irLeft2) == 52, "irLeft2 at 52");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, irRight2) == 56, "irRight2 at 56");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, odometryLeft) == 60, "odometryLeft at 60");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, odometryRight) == 64, "odometryRight at 64");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, leftSpeed) == 68, "leftSpeed at 68");
static_assert(offsetof(DromvelBlock, sample) + offsetof(DromvelSample, rightSpeed) == 72, "rightSpeed at 72");
static_assert(offsetof(DromvelBlock, fill) == 76, "fill at 76");
