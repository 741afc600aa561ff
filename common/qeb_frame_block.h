#pragma once
#include <cstddef>
#include <cstdint>

#include "common/block_header.h"

constexpr int kJpegAreaSize = 100004;

// A JPEG length directly followed by the JPEG area: the camera block's
// payload, the stream client's output area and copy_jpeg_data's layout.
struct QebJpegFrame {
    int32_t length;
    uint8_t data[kJpegAreaSize];
};

// The camera's 100032-byte shared block.
struct QebFrameBlock {
    BlockHeader header;
    QebJpegFrame frame;
};

constexpr int kQebFrameBlockSize = 100032;
constexpr const char kQebBlockName[] = "QEBClientSharedMemoryFile";

static_assert(sizeof(QebJpegFrame) == 100008, "QebJpegFrame is 4 + 100004 bytes");
static_assert(sizeof(QebFrameBlock) == kQebFrameBlockSize, "QebFrameBlock is 100032 bytes");
static_assert(offsetof(QebFrameBlock, frame) == 24, "frame at 24");
static_assert(offsetof(QebFrameBlock, frame) + offsetof(QebJpegFrame, data) == 28, "JPEG area at 28");
