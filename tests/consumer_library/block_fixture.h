#pragma once
// Plays a producer for the consumer library's tests: makes the real blocks
// (the robot block as a plain named block, the camera block through the
// shared-memory core, as the producers' libraries do) and publishes images
// under the whole-copy protocol whose every byte tells its frame id, so that
// a reader can tell a whole copy from a mixed one.
#include <cstdint>

#include "common/block_publisher.h"
#include "common/dromvel_block.h"
#include "common/qeb_frame_block.h"
#include "platform/named_block.h"

namespace consumer_test {

// The robot image of frame k: every field derived from k.
DromvelBlock RobotImage(int32_t k);

// The picture of frame k: a length that varies with k and bytes that
// depend on k and their place.
int32_t PictureLength(int32_t k);
uint8_t PictureByte(int32_t k, int32_t i);
void FillPictureImage(int32_t k, QebFrameBlock* image);

class RobotProducer {
public:
    ~RobotProducer();
    bool Create();                    // the block, without a claim
    int Claim();                      // 0 or the claim's error
    void Publish(int32_t k);          // one copy under the protocol
    void PublishUnmarked(int32_t k);  // one copy as a writer that knows no protocol
    void BeginOnly(int32_t k);        // marks a copy begun and writes half of it
    void Release();
    uint64_t session() const { return publisher_.session(); }

private:
    platform::NamedBlock block_;
    BlockPublisher publisher_;
};

class CameraProducer {
public:
    ~CameraProducer();
    bool Create(int size = kQebFrameBlockSize);
    int Claim();
    void Publish(int32_t k);
    void Release();
    uint64_t session() const { return publisher_.session(); }

private:
    int id_ = -1;
    BlockPublisher publisher_;
    QebFrameBlock* image_ = nullptr;
};

}  // namespace consumer_test
