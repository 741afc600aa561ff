// QebMem's ten exports on the real camera block name. Each test runs in a
// process of its own (gtest_discover_tests), so each starts with the
// library's state as loaded: no identifier, no view.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "platform/named_block.h"
#include "tests/camera_library/test_picture.h"
#include "tests/support/child_process.h"

namespace {

using testing_support::ChildProcess;
using testing_support::FillTestImage;
using testing_support::kTestPictureLength;

QebFrameBlock image;

// A caller's QebJpegFrame with guard bytes behind it.
struct GuardedFrame {
    unsigned char bytes[QEB_JPEG_FRAME_SIZE + 64];
    GuardedFrame() { std::memset(bytes, 0xAB, sizeof bytes); }
    bool GuardIntact() const {
        for (std::size_t i = QEB_JPEG_FRAME_SIZE; i < sizeof bytes; ++i) {
            if (bytes[i] != 0xAB) return false;
        }
        return true;
    }
    bool Untouched() const {
        for (unsigned char b : bytes) {
            if (b != 0xAB) return false;
        }
        return true;
    }
    int32_t Length() const {
        int32_t length;
        std::memcpy(&length, bytes, sizeof length);
        return length;
    }
};

void ExpectNeutralAccessors() {
    EXPECT_FALSE(is_qebclient_connected());
    reset_qebclient_connected();  // must not crash
    EXPECT_EQ(get_jpeg_length(), 0);
    EXPECT_EQ(get_jpeg_data(), nullptr);
    GuardedFrame frame;
    copy_jpeg_data(frame.bytes);
    EXPECT_TRUE(frame.Untouched());
    EXPECT_EQ(get_qebclient_frame_id(), -1);
    double seconds = 7.0;
    EXPECT_EQ(get_qebclient_frame_sec(&seconds), -1);
    EXPECT_EQ(seconds, 0.0);
}

// The picture of FillTestImage(frame_id 12, elapsed 0.5, 3000 bytes).
void ExpectTestPicture(int frame_id) {
    EXPECT_TRUE(is_qebclient_connected());
    EXPECT_EQ(get_qebclient_frame_id(), frame_id);
    double seconds = 0.0;
    EXPECT_EQ(get_qebclient_frame_sec(&seconds), 1);
    EXPECT_EQ(seconds, 0.5);
    EXPECT_EQ(get_jpeg_length(), kTestPictureLength);
    const unsigned char* data = get_jpeg_data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[1], 0xD8);
    EXPECT_EQ(data[kTestPictureLength - 1], 0xD9);
}

TEST(QebMem, WithoutBlockCopyFailsAndAccessorsAreNeutral) {
    FillTestImage(&image, 12, 0.5, kTestPictureLength);
    EXPECT_EQ(copy_qebclient_data_to_sm(&image), -1);
    ExpectNeutralAccessors();
    // Nothing was created by the copy.
    EXPECT_EQ(attach_qebclient_sm(), -1);
    EXPECT_EQ(copy_qebclient_data_to_sm(&image), -1);
    ExpectNeutralAccessors();
}

TEST(QebMem, ProducerCopyIsWhatAnAttachedConsumerReads) {
    const int created = create_qebclient_sm();
    ASSERT_NE(created, -1);
    ExpectNeutralAccessors();  // creating gives no view
    FillTestImage(&image, 12, 0.5, kTestPictureLength);
    EXPECT_EQ(copy_qebclient_data_to_sm(&image), created);

    const int attached = attach_qebclient_sm();
    ASSERT_NE(attached, -1);
    ExpectTestPicture(12);
    EXPECT_EQ(std::memcmp(get_jpeg_data(), image.frame.data, kTestPictureLength), 0);

    // copy_jpeg_data writes the length and the whole area, nothing more.
    GuardedFrame frame;
    copy_jpeg_data(frame.bytes);
    EXPECT_EQ(frame.Length(), kTestPictureLength);
    EXPECT_EQ(std::memcmp(frame.bytes + 4, image.frame.data, QEB_JPEG_AREA_SIZE), 0);
    EXPECT_EQ(frame.bytes[4 + QEB_JPEG_AREA_SIZE - 1], 0xEE);
    EXPECT_TRUE(frame.GuardIntact());

    // get_jpeg_data is the shared memory itself: the next copy shows there.
    unsigned char* data = get_jpeg_data();
    FillTestImage(&image, 13, 0.75, 100);
    EXPECT_EQ(copy_qebclient_data_to_sm(&image), attached);  // the attach's identifier
    EXPECT_EQ(data[2], testing_support::TestPictureByte(2, 100, 13));
    EXPECT_EQ(get_qebclient_frame_id(), 13);
    EXPECT_EQ(get_jpeg_length(), 100);

    stop_shared_memory(attached);
    stop_shared_memory(created);
}

TEST(QebMem, ResetClearsConnectedUntilTheNextCopy) {
    const int created = create_qebclient_sm();
    ASSERT_NE(created, -1);
    FillTestImage(&image, 12, 0.5, kTestPictureLength);
    copy_qebclient_data_to_sm(&image);
    const int attached = attach_qebclient_sm();
    ASSERT_NE(attached, -1);

    reset_qebclient_connected();
    EXPECT_FALSE(is_qebclient_connected());
    EXPECT_EQ(get_qebclient_frame_id(), -1);
    double seconds = 7.0;
    EXPECT_EQ(get_qebclient_frame_sec(&seconds), -1);
    EXPECT_EQ(seconds, 0.0);
    // The picture itself is still delivered.
    EXPECT_EQ(get_jpeg_length(), kTestPictureLength);
    GuardedFrame frame;
    copy_jpeg_data(frame.bytes);
    EXPECT_EQ(frame.Length(), kTestPictureLength);
    EXPECT_EQ(std::memcmp(frame.bytes + 4, image.frame.data, QEB_JPEG_AREA_SIZE), 0);

    copy_qebclient_data_to_sm(&image);
    ExpectTestPicture(12);
    stop_shared_memory(attached);
    stop_shared_memory(created);
}

// A consumer that ended its attachment through the core, or whose later
// attach failed, holds no view: the accessors must not read released memory.
TEST(QebMem, NoViewAfterTheCoreStopsItOrAnAttachFails) {
    const int created = create_qebclient_sm();
    ASSERT_NE(created, -1);
    FillTestImage(&image, 12, 0.5, kTestPictureLength);
    copy_qebclient_data_to_sm(&image);

    const int attached = attach_qebclient_sm();
    ASSERT_NE(attached, -1);
    ExpectTestPicture(12);
    stop_shared_memory(attached);
    ExpectNeutralAccessors();

    ASSERT_NE(attach_qebclient_sm(), -1);
    ExpectTestPicture(12);
    stop_shared_memory(created);  // the producer leaves; our attachment keeps the block
    ExpectTestPicture(12);
}

TEST(QebMem, AFailedAttachLeavesNoView) {
    const int created = create_qebclient_sm();
    ASSERT_NE(created, -1);
    const int attached = attach_qebclient_sm();
    ASSERT_NE(attached, -1);
    stop_shared_memory(attached);
    stop_shared_memory(created);  // the block is gone now
    EXPECT_EQ(attach_qebclient_sm(), -1);
    ExpectNeutralAccessors();
    EXPECT_EQ(copy_qebclient_data_to_sm(&image), -1);
}

// A consumer (a test suite, say) that attaches again and again in one
// process keeps one attachment and its view.
TEST(QebMem, RepeatedAttachesKeepTheView) {
    const int created = create_qebclient_sm();
    ASSERT_NE(created, -1);
    FillTestImage(&image, 12, 0.5, kTestPictureLength);
    copy_qebclient_data_to_sm(&image);
    int attached = -1;
    for (int i = 0; i < 50; ++i) {
        attached = attach_qebclient_sm();
        ASSERT_NE(attached, -1) << i;
        ExpectTestPicture(12);
        ASSERT_EQ(create_qebclient_sm(), created) << i;
    }
    stop_shared_memory(attached);
    stop_shared_memory(created);
}

TEST(QebMem, ConsumerInAnotherProcessSeesThePictureAndAttachLeavesTheFlag) {
    ChildProcess producer;
    ASSERT_TRUE(producer.Start({"camera_block_helper", "qeb-write", "12"}));
    ASSERT_TRUE(producer.WaitForOutput("ready", testing_support::kPatientMs)) << producer.Output();

    ASSERT_NE(attach_qebclient_sm(), -1);
    ExpectTestPicture(12);  // attaching did not clear the flag
    reset_qebclient_connected();
    const int again = attach_qebclient_sm();
    ASSERT_NE(again, -1);
    EXPECT_FALSE(is_qebclient_connected());  // nor set it

    // A consumer copies with the identifier its attach returned.
    FillTestImage(&image, 40, 2.5, 500);
    EXPECT_EQ(copy_qebclient_data_to_sm(&image), again);
    EXPECT_EQ(get_qebclient_frame_id(), 40);
    EXPECT_EQ(get_jpeg_length(), 500);

    producer.CloseInput();
    EXPECT_EQ(producer.Wait(testing_support::kPatientMs), 0);
}

// A foreign object under the camera name: create and attach fail, the
// accessors stay neutral, nothing reads past the object's end.
class QebMemForeignObject : public ::testing::TestWithParam<std::size_t> {};

TEST_P(QebMemForeignObject, CreateAndAttachFailCleanly) {
    platform::NamedBlock foreign;
    ASSERT_EQ(platform::OpenNamedBlock(kQebBlockName, GetParam(), true, &foreign), 0);
    ASSERT_EQ(platform::MapNamedBlock(&foreign), 0);
    std::memset(foreign.view, 0x01, foreign.size);

    EXPECT_EQ(create_qebclient_sm(), -1);
    FillTestImage(&image, 12, 0.5, kTestPictureLength);
    EXPECT_EQ(copy_qebclient_data_to_sm(&image), -1);
    EXPECT_EQ(attach_qebclient_sm(), -1);
    ExpectNeutralAccessors();
    const unsigned char* bytes = static_cast<const unsigned char*>(foreign.view);
    for (std::size_t i = 0; i < foreign.size; ++i) ASSERT_EQ(bytes[i], 0x01) << "byte " << i << " written";

    platform::UnmapNamedBlock(&foreign);
    platform::CloseNamedBlock(&foreign);
}

INSTANTIATE_TEST_SUITE_P(Sizes, QebMemForeignObject, ::testing::Values(4096, 100032, 100048, 300000));

// A block that the core itself made under the camera name, but shorter than
// the camera block: attaching refuses it, so that no later copy_jpeg_data
// runs past its end.
TEST(QebMem, AttachRefusesACoreBlockShorterThanTheCameraBlock) {
    const int other = create_shared_memory(kQebBlockName, 1000);
    ASSERT_NE(other, -1);
    EXPECT_EQ(attach_qebclient_sm(), -1);
    ExpectNeutralAccessors();
    EXPECT_EQ(stop_shared_memory(other), 0);
}

}  // namespace
