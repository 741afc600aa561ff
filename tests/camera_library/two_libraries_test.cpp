// A consumer that links DromvelMem and QebMem at once: both export functions
// named create_shared_memory, init_shared_memory, copy_data_to_shared_memory
// and stop_shared_memory (QebMem through the core). Each library must reach
// its own, and the consumer's own calls must reach DromvelMem's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "camera_library/qeb_mem.h"
#include "robot_library/dromvel_mem.h"
#include "tests/camera_library/test_picture.h"
#include "tests/support/child_process.h"

namespace {

using testing_support::ChildProcess;

// Returns everything the command printed on standard output, read at most 511 bytes per fgets call
// and joined. If popen fails, the result is empty, so the find checks that use it fail instead of
// the test stopping.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    pclose(pipe);
    return out;
}

// Receives each copy_jpeg_data result, which is compared over QEB_JPEG_FRAME_SIZE bytes, so the
// buffer must hold that many.
unsigned char frame[QEB_JPEG_FRAME_SIZE];

TEST(TwoLibraries, ConsumerCallsOfTheSharedNamesBindToDromvelMem) {
    char self[4096] = {};
    // readlink writes no terminating null, so the buffer starts zeroed and one byte is kept back
    // for the terminator.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Lists the dynamic symbols this binary needs from other objects, each with the version it
    // binds to.
    const std::string refs = RunCommand(std::string("nm -D --undefined-only --with-symbol-versions '") + self + "'");
    for (const char* name : {"init_shared_memory", "stop_shared_memory"}) {
        // Each shared name must appear bound to version DROMVELMEM_1 and never to PLEXEN_1; the
        // whole listing is printed on failure.
        EXPECT_NE(refs.find(std::string(name) + "@DROMVELMEM_1"), std::string::npos) << refs;
        EXPECT_EQ(refs.find(std::string(name) + "@PLEXEN_1"), std::string::npos) << refs;
    }
}

TEST(TwoLibraries, ReadsBothBlocksWhileBothAreWritten) {
    ChildProcess robot;
    ChildProcess camera;
    ASSERT_TRUE(robot.Start({"robot_block_writer"}));
    ASSERT_TRUE(camera.Start({"camera_block_helper", "qeb-stream", "12"}));
    ASSERT_TRUE(robot.WaitForOutput("ready", testing_support::kPatientMs)) << robot.Output();
    ASSERT_TRUE(camera.WaitForOutput("ready", testing_support::kPatientMs)) << camera.Output();

    ASSERT_EQ(init_shared_memory(), 1);
    ASSERT_NE(attach_qebclient_sm(), -1);

    QebFrameBlock expected;
    testing_support::FillTestImage(&expected, 12, 0.5, testing_support::kTestPictureLength);

    // -1 means no id has been read yet; the first and last ids show at the end whether each
    // producer published during the loop.
    int first_robot = -1, last_robot = -1, first_camera = -1, last_camera = -1;
    // Reads for half a second at least, and on until both producers have
    // published again.
    const long long end = testing_support::NowMs() + 500;
    const long long patience_end = testing_support::NowMs() + testing_support::kPatientMs;
    // Example: if the robot's id has not moved by 500 ms, the loop runs on until it does or until
    // kPatientMs after the start.
    while (testing_support::NowMs() < end ||
           ((last_robot <= first_robot || last_camera <= first_camera) && testing_support::NowMs() < patience_end)) {
        EXPECT_EQ(get_dromvel_irLeft(), 111);
        EXPECT_EQ(get_dromvel_irRight(), 222);
        EXPECT_EQ(get_dromvel_batVoltage(), 12345);
        const int robot_id = get_frame_id();  // -1 until the writer's next copy after attach
        if (robot_id != -1) {
            EXPECT_GE(robot_id, last_robot);
            if (first_robot == -1) first_robot = robot_id;
            last_robot = robot_id;
        }

        const int camera_id = get_qebclient_frame_id();
        // ASSERT rather than EXPECT: an id below the 12 given to the helper ends the test at once
        // instead of failing on every pass.
        ASSERT_GE(camera_id, 12);
        EXPECT_GE(camera_id, last_camera);
        if (first_camera == -1) first_camera = camera_id;
        last_camera = camera_id;
        copy_jpeg_data(frame);
        // The expected picture is built for frame 12, and the comparison covers all
        // QEB_JPEG_FRAME_SIZE bytes, so the filler past the picture length counts as well.
        ASSERT_EQ(std::memcmp(frame, &expected.frame, QEB_JPEG_FRAME_SIZE), 0);
        usleep(2000);
    }
    // Both producers kept publishing while this process read.
    EXPECT_GT(last_robot, first_robot);
    EXPECT_GT(last_camera, first_camera);

    // Detaches first, then closes each helper's input and requires both to exit with status 0
    // within kPatientMs.
    stop_shared_memory();
    robot.CloseInput();
    camera.CloseInput();
    EXPECT_EQ(robot.Wait(testing_support::kPatientMs), 0);
    EXPECT_EQ(camera.Wait(testing_support::kPatientMs), 0);
    EXPECT_NE(camera.Output().find("stopped 0"), std::string::npos) << camera.Output();
}

}  // namespace
