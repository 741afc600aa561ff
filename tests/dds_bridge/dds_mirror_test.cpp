// dds_bridge mirror on "another computer": this test program and the mirror
// run in a mount namespace with a /dev/shm of their own, the Fast DDS
// publisher in another; only loopback joins them. All of them run in a
// network namespace of the test's own, whose lo is its only interface and
// carries no multicast: the bridge finds its peer there with
// --localhost-only alone. Consumers of the seed's
// libraries and of ours read there what the publisher sent. Private blocks
// also keep the test away from every other user of the real block names.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "camera_library/qeb_mem.h"
#include "consumer_library/dromvel_qeb.h"
#include "tests/dds_bridge/dds_test_support.h"
#include "tests/faults/fault_processes.h"

namespace {

using faults::ChildProcess;
using testing_support::kPatientMs;

bool private_namespaces = false;

// A /dev/shm and a network of this process's own (and its children's):
// the new network has only lo, which starts down.
bool EnterPrivateShmAndNetwork() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, nullptr) != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq lo {};
    std::strcpy(lo.ifr_name, "lo");
    const bool up = ioctl(s, SIOCGIFFLAGS, &lo) == 0 && ((lo.ifr_flags |= IFF_UP), ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    close(s);
    return up;
}

std::string Picture() { return faults::PicturesDir() + "/picture1.jpg"; }

// The Fast DDS publisher in a mount namespace of its own.
bool StartTalker(ChildProcess& talker, int count) {
    return talker.Start({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                         "mount --make-rprivate / && mount -t tmpfs tmpfs /dev/shm && exec \"$0\" \"$@\"",
                         testing_support::BinDir() + "/fastdds_probe", "talk",
                         std::to_string(dds_test::TestDomain()), "rt/camera/image_raw/compressed",
                         "rt/dromvel/robot_sample", Picture(), std::to_string(count)},
                        {}, false);
}

// Waits until the robot block's producer is (not) alive, as consumers see it.
bool WaitAlive(dq_robot* robot, int alive) {
    const long long end = testing_support::NowMs() + kPatientMs;
    while (dq_robot_producer_alive(robot) != alive) {
        if (testing_support::NowMs() > end) return false;
        faults::SleepMs(20);
    }
    return true;
}

TEST(DdsMirror, WritesWhatARemotePublisherSendsIntoTheLocalBlocks) {
    if (!private_namespaces) GTEST_SKIP() << "no namespaces of its own could be made (needs root)";
    ChildProcess mirror;
    ASSERT_TRUE(mirror.Start(dds_test::BridgeArgs("mirror", {"--localhost-only"}), {}, true));
    ASSERT_TRUE(mirror.WaitForOutput("Waiting for publishers", kPatientMs)) << mirror.Output();

    // The blocks exist here, with no live producer while no publisher is matched.
    dq_robot* robot = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
    dq_camera* camera = nullptr;
    ASSERT_EQ(dq_camera_open(&camera), DQ_OK);
    EXPECT_EQ(dq_robot_producer_alive(robot), 0);
    EXPECT_EQ(dq_camera_producer_alive(camera), 0);

    const int count = 40;
    ChildProcess talker;
    ASSERT_TRUE(StartTalker(talker, count));
    ASSERT_TRUE(WaitAlive(robot, 1)) << mirror.Output() << talker.Output();
    ASSERT_TRUE(mirror.WaitForOutput("A publisher of \"QEBClientSharedMemoryFile\" is matched", kPatientMs));
    EXPECT_EQ(dq_camera_producer_alive(camera), 1);
    // Both ends matched: the publisher may send.
    ASSERT_TRUE(talker.WaitForOutput("matched", kPatientMs)) << talker.Output();
    talker.Write("go\n");

    // Each sample as sent (fields (i+1)*1000+k for the k-th), stamped as
    // sent, with local frame ids 1, 2, ... in the mirror's own session.
    uint64_t session = 0;
    int32_t frame = 0;
    int seen = 0;
    dq_robot_sample sample;
    while (frame < count && dq_robot_wait(robot, session, frame, kPatientMs / 1000.0, &sample) == DQ_OK) {
        session = sample.stamp.session;
        frame = sample.stamp.frame_id;
        ++seen;
        const int k = sample.batVoltage - 1000;
        EXPECT_EQ(sample.stamp.frame_id, k);
        EXPECT_EQ(sample.stamp.stamp_sec, 1700000000 + k);
        EXPECT_EQ(sample.stamp.stamp_usec, k);
        EXPECT_DOUBLE_EQ(sample.stamp.elapsed, k * 0.5);
        EXPECT_EQ(sample.rightSpeed, 13000 + k);
        EXPECT_EQ(sample.odometryLeft, 10000 + k);
    }
    EXPECT_EQ(frame, count) << talker.Output() << mirror.Output();
    EXPECT_GE(seen, 1);
    EXPECT_EQ(session, dq_robot_producer_session(robot));
    ASSERT_TRUE(talker.WaitForOutput("sent", kPatientMs));

    // The seed's camera library reads the last picture byte for byte.
    std::ifstream file(Picture(), std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const int block_id = attach_qebclient_sm();
    ASSERT_NE(block_id, -1);
    EXPECT_EQ(get_qebclient_frame_id(), count);
    // Elapsed seconds from the session's first picture, stamped k = 1.
    double elapsed = 0;
    EXPECT_EQ(get_qebclient_frame_sec(&elapsed), 1);
    EXPECT_NEAR(elapsed, (count - 1) * 1.000001, 1e-9);
    ASSERT_EQ(get_jpeg_length(), static_cast<int>(jpeg.size()));
    EXPECT_EQ(std::memcmp(get_jpeg_data(), jpeg.data(), jpeg.size()), 0);
    dq_release_camera_block(block_id);

    // The publisher leaves: no live producer here any more.
    talker.Signal(SIGTERM);
    EXPECT_EQ(talker.Wait(kPatientMs), 0);
    EXPECT_TRUE(WaitAlive(robot, 0)) << mirror.Output();
    EXPECT_TRUE(mirror.WaitForOutput("No publisher of \"QEBClientSharedMemoryFile\"", kPatientMs));

    dq_robot_close(robot);
    dq_camera_close(camera);
    EXPECT_EQ(faults::StopWithSigint(mirror), 0) << mirror.Output();
}

TEST(DdsMirror, RefusesWhileALocalProducerHoldsABlock) {
    if (!private_namespaces) GTEST_SKIP() << "no namespaces of its own could be made (needs root)";
    ChildProcess robot_sim, feeder;
    const int port = faults::StartRobotSimulator(robot_sim);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(faults::StartDromvelFeeder(feeder, port));

    ChildProcess mirror;
    ASSERT_TRUE(mirror.Start(dds_test::BridgeArgs("mirror", {"--localhost-only"}), {}, true));
    EXPECT_EQ(mirror.Wait(kPatientMs), 1);
    EXPECT_NE(mirror.Output().find("A local producer already publishes into \"DromvelSharedMemoryFile\""),
              std::string::npos)
        << mirror.Output();

    // The producer's block is untouched: it goes on as the one writer.
    dq_robot* robot = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
    dq_robot_sample sample;
    EXPECT_EQ(dq_robot_wait(robot, 0, 0, kPatientMs / 1000.0, &sample), DQ_OK);
    EXPECT_EQ(dq_robot_producer_alive(robot), 1);
    dq_robot_close(robot);

    EXPECT_EQ(faults::StopWithSigint(feeder), 0);
    robot_sim.Signal(SIGTERM);
    robot_sim.Wait(kPatientMs);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    private_namespaces = EnterPrivateShmAndNetwork();
    if (!private_namespaces) std::fprintf(stderr, "cannot make a private /dev/shm and network: %s\n", std::strerror(errno));
    return RUN_ALL_TESTS();
}
