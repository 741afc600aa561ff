#include "tests/consumer_library/block_fixture.h"

#include <cstring>
#include <new>

#include "camera_library/plexen.h"

namespace consumer_test {

namespace {

// Frame ids span the whole int32 range (tests cross their wrap), so the
// values made from them wrap as 32-bit numbers instead of overflowing.
int32_t Wrapped(uint32_t value) { return static_cast<int32_t>(value); }
uint32_t U(int32_t k) { return static_cast<uint32_t>(k); }

}  // namespace

DromvelBlock RobotImage(int32_t k) {
    DromvelBlock image{};
    image.header.connected = 1;
    image.header.frame_id = k;
    image.header.stamp = {Wrapped(1700000000u + U(k)), Wrapped(U(k) % 1000000u)};
    image.header.elapsed_seconds = k * 0.02;
    int32_t* fields = &image.sample.batVoltage;
    for (int i = 0; i < 13; ++i) fields[i] = Wrapped(U(k) * 13u + static_cast<uint32_t>(i));
    std::memset(image.fill, 0xEE, sizeof image.fill);  // what a producer leaves there carries no meaning
    return image;
}

int32_t PictureLength(int32_t k) { return Wrapped(2u + U(k) * 7919u % 60000u); }

uint8_t PictureByte(int32_t k, int32_t i) { return static_cast<uint8_t>((U(k) * 31u + U(i)) ^ U(i >> 8)); }

void FillPictureImage(int32_t k, QebFrameBlock* image) {
    image->header.connected = 1;
    image->header.frame_id = k;
    image->header.stamp = {1700000000 + k, k % 1000000};
    image->header.elapsed_seconds = k * 0.04;
    image->frame.length = PictureLength(k);
    for (int32_t i = 0; i < image->frame.length; ++i) image->frame.data[i] = PictureByte(k, i);
}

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
    std::memcpy(block_.view, &image, sizeof image / 2);
}

void RobotProducer::Release() { publisher_.Release(); }

CameraProducer::~CameraProducer() {
    Release();
    if (id_ != -1) stop_shared_memory(id_);
    delete image_;
}

bool CameraProducer::Create(int size) {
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
