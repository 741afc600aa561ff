// qeb_snapshot as a user runs it: without a block, and against a block that
// camera_block_helper publishes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/camera_library/test_picture.h"
#include "tests/support/child_process.h"

namespace {

using testing_support::ChildProcess;

std::string TempPath() { return "/tmp/qeb_snapshot_test_" + std::to_string(getpid()) + ".jpg"; }

TEST(QebSnapshot, WithoutBlockExitsWithMessage) {
    ChildProcess snapshot;
    ASSERT_TRUE(snapshot.Start({"qeb_snapshot", "--out", TempPath()}, {}, true));
    EXPECT_EQ(snapshot.Wait(5000), 1);
    EXPECT_EQ(snapshot.Output(), "No camera block to attach to (is QebFeeder running?)\n");
}

TEST(QebSnapshot, RejectsBadArguments) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"qeb_snapshot", "--watch", "x"}, {"qeb_snapshot", "--watch", "-1"},
          {"qeb_snapshot", "--out"}, {"qeb_snapshot", "extra"}}) {
        ChildProcess snapshot;
        ASSERT_TRUE(snapshot.Start(args, {}, true));
        EXPECT_EQ(snapshot.Wait(5000), 2);
        EXPECT_NE(snapshot.Output().find("usage: qeb_snapshot"), std::string::npos);
    }
}

TEST(QebSnapshot, SavesTheNewestPictureAndPrintsItsStamps) {
    ChildProcess producer;
    ASSERT_TRUE(producer.Start({"camera_block_helper", "qeb-write", "12"}));
    ASSERT_TRUE(producer.WaitForOutput("ready", 5000)) << producer.Output();

    const std::string path = TempPath();
    ChildProcess snapshot;
    ASSERT_TRUE(snapshot.Start({"qeb_snapshot", "--out", path, "--watch", "2"}, {}, true));
    EXPECT_EQ(snapshot.Wait(10000), 0);
    const std::string line = "frame 12, length 3000, elapsed 0.500000 s -> " + path + "\n";
    EXPECT_EQ(snapshot.Output(), line + line);

    std::ifstream file(path, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(saved.size(), 3000u);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(static_cast<unsigned char>(saved[i]), testing_support::TestPictureByte(i, 3000, 12)) << i;
    }
    std::remove(path.c_str());

    producer.CloseInput();
    EXPECT_EQ(producer.Wait(5000), 0);
}

// A length the block should never hold is clamped to the JPEG area.
TEST(QebSnapshot, ClampsALengthOutsideTheArea) {
    struct Case {
        const char* length;
        const char* note;
        std::size_t saved;
    };
    for (const Case& c : {Case{"200000", "JPEG length 200000 out of range, saving 100004 bytes\n", 100004},
                          Case{"-5", "JPEG length -5 out of range, saving 0 bytes\n", 0}}) {
        SCOPED_TRACE(c.length);
        ChildProcess producer;
        ASSERT_TRUE(producer.Start({"camera_block_helper", "qeb-write", "7", c.length}));
        ASSERT_TRUE(producer.WaitForOutput("ready", 5000)) << producer.Output();
        const std::string path = TempPath();
        ChildProcess snapshot;
        ASSERT_TRUE(snapshot.Start({"qeb_snapshot", "--out", path}, {}, true));
        EXPECT_EQ(snapshot.Wait(5000), 0);
        EXPECT_EQ(snapshot.Output().rfind(c.note, 0), 0u) << snapshot.Output();
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        EXPECT_EQ(static_cast<std::size_t>(file.tellg()), c.saved);
        std::remove(path.c_str());
        producer.CloseInput();
        EXPECT_EQ(producer.Wait(5000), 0);
    }
}

}  // namespace
