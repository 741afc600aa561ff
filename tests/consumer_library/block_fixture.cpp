/*
 * Builds images of frame k in which every field and picture byte is computed from k, so a reader
 * can recompute the expected image and spot a mixed copy. RobotProducer maps a named block itself
 * and copies with memcpy. CameraProducer keeps a heap image and hands it to the shared-memory
 * core. Each producer's Publish brackets its copy between BeginCopy and EndCopy on its
 * BlockPublisher. Create must succeed before any publish.
 */
#include "tests/consumer_library/block_fixture.h"

#include <cstring>
#include <new>

#include "camera_library/plexen.h"

namespace consumer_test {
namespace {

// k * factor + add on the 32-bit pattern: frame ids near the wrap have no
// room for signed sums.
int32_t Mix(int32_t k, uint32_t factor, uint32_t add) {
    return static_cast<int32_t>(static_cast<uint32_t>(k) * factor + add);
}

}  // namespace

DromvelBlock RobotImage(int32_t k) {
    DromvelBlock image{};
    image.header.connected = 1;
    image.header.frame_id = k;
    image.header.stamp = {Mix(k, 1, 1700000000u), k % 1000000};
    image.header.elapsed_seconds = k * 0.02;
    int32_t* fields = &image.sample.batVoltage;
    // Walks 13 int32 fields from batVoltage as one array; field i of frame 7 is 7*13+i, e.g. 96 at
    // i=5.
    for (uint32_t i = 0; i < 13; ++i) fields[i] = Mix(k, 13, i);
    std::memset(image.fill, 0xEE, sizeof image.fill);  // what a producer leaves there carries no meaning
    return image;
}

// The length is always between 2 and 60001; for k=1 it is 2 + 7919 % 60000 = 7921.
int32_t PictureLength(int32_t k) { return 2 + static_cast<int32_t>(static_cast<uint32_t>(Mix(k, 7919, 0)) % 60000u); }

uint8_t PictureByte(int32_t k, int32_t i) {
    // The low byte of k*31+i repeats every 256 places, so XOR with i>>8 makes bytes 256 apart
    // differ.
    return static_cast<uint8_t>(Mix(k, 31, static_cast<uint32_t>(i)) ^ (i >> 8));
}

void FillPictureImage(int32_t k, QebFrameBlock* image) {
    image->header.connected = 1;
    image->header.frame_id = k;
    image->header.stamp = {Mix(k, 1, 1700000000u), k % 1000000};
    image->header.elapsed_seconds = k * 0.04;
    image->frame.length = PictureLength(k);
    for (int32_t i = 0; i < image->frame.length; ++i) image->frame.data[i] = PictureByte(k, i);
}

// Undoes Claim and then Create, in reverse order.
RobotProducer::~RobotProducer() {
    Release();
    platform::UnmapNamedBlock(&block_);
    platform::CloseNamedBlock(&block_);
}

bool RobotProducer::Create() {
    return platform::OpenNamedBlock(kDromvelBlockName, kDromvelBlockSize, true, &block_) == 0 &&
           platform::MapNamedBlock(&block_) == 0;
}

int RobotProducer::Claim() { return publisher_.Claim(kDromvelBlockName); }

void RobotProducer::Publish(int32_t k) {
    const DromvelBlock image = RobotImage(k);
    publisher_.BeginCopy();
    std::memcpy(block_.view, &image, sizeof image);
    publisher_.EndCopy();
}

void RobotProducer::PublishUnmarked(int32_t k) {
    const DromvelBlock image = RobotImage(k);
    std::memcpy(block_.view, &image, sizeof image);
}

void RobotProducer::BeginOnly(int32_t k) {
    const DromvelBlock image = RobotImage(k);
    publisher_.BeginCopy();
    // Leaves a copy begun with no EndCopy, as a writer killed mid-copy would.
    std::memcpy(block_.view, &image, sizeof image / 2);
}

void RobotProducer::Release() { publisher_.Release(); }

CameraProducer::~CameraProducer() {
    Release();
    if (id_ != -1) stop_shared_memory(id_);
    delete image_;
}

bool CameraProducer::Create(int size) {
    // nothrow new yields null on failure, which the return checks; id_ stays -1 when creation
    // fails, so the destructor skips stop_shared_memory.
    image_ = new (std::nothrow) QebFrameBlock();
    id_ = create_shared_memory(kQebBlockName, size);
    return image_ != nullptr && id_ != -1;
}

int CameraProducer::Claim() { return publisher_.Claim(kQebBlockName); }

void CameraProducer::Publish(int32_t k) {
    FillPictureImage(k, image_);
    publisher_.BeginCopy();
    copy_data_to_shared_memory(id_, image_, kQebFrameBlockSize);
    publisher_.EndCopy();
}

void CameraProducer::Release() { publisher_.Release(); }

}  // namespace consumer_test
