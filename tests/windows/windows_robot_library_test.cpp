// The seed robot library as built for Windows, run under Wine: its own
// process, since DromvelMem and the core export the same C names.
#include <gtest/gtest.h>

#include "robot_library/dromvel_mem.h"
#include "tests/consumer_library/block_fixture.h"

namespace {

// The seed robot library, producer and consumer in one process.
TEST(RobotLibrary, CopyAndRead) {
    ASSERT_EQ(create_shared_memory(), 1);
    DromvelBlock image = consumer_test::RobotImage(7);
    image.header.connected = 1;
    EXPECT_EQ(copy_data_to_shared_memory(&image, sizeof image), 1);
    ASSERT_EQ(init_shared_memory(), 1);
    EXPECT_EQ(get_frame_id(), -1) << "attaching cleared the connected flag";
    EXPECT_EQ(copy_data_to_shared_memory(&image, sizeof image), 1);
    EXPECT_EQ(get_frame_id(), image.header.frame_id);
    EXPECT_EQ(get_dromvel_irLeft(), image.sample.irLeft);
    EXPECT_EQ(get_dromvel_right_speed(), image.sample.rightSpeed);
    EXPECT_EQ(stop_shared_memory(), 1);
}

}  // namespace
