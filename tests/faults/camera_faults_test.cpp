// Fault runs of the camera side: a camera that closes or stalls in the
// middle of a picture, a producer killed or restarted under its consumers, a
// consumer killed while it holds both blocks, consumers that attach and
// leave thousands of times, and foreign objects under the block name. What
// must hold each time: the newest good picture stays intact for consumers
// that hold the block, nothing crashes, and SIGINT ends the producer with
// status 0 within a few seconds; a producer that ends by itself ends with 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "platform/named_block.h"
#include "tests/faults/fault_processes.h"
#include "tools/camera_simulator/simulator_pictures.h"
#include "tools/soak_consumer/simulator_expectations.h"

namespace {

using faults::ChildProcess;
using faults::SleepMs;
using testing_support::NowMs;

faults::BlockLocks locks;  // for the whole program

const char kBlockName[] = "QEBClientSharedMemoryFile";

const std::vector<std::string>& Pictures() {
    static const std::vector<std::string> pictures = camera_sim::LoadPictures(faults::PicturesDir());
    return pictures;
}

// The attached block's picture, copied out; *seq receives its stamp. False
// (with the reason in *why) when it is not the simulator's picture intact.
bool PictureIntact(unsigned long* seq, std::string* why) {
    static unsigned char frame[QEB_JPEG_FRAME_SIZE];
    copy_jpeg_data(frame);
    int length = 0;
    std::memcpy(&length, frame, sizeof length);
    return soak::PictureIsIntact(Pictures(), frame + 4, length, seq, why);
}

// The same while the producer publishes: a copy that met the producer's
// copy half way is taken again (nothing locks the block).
bool LivePictureIntact(unsigned long* seq, std::string* why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (PictureIntact(seq, why)) return true;
        SleepMs(5);
    }
    return false;
}

bool WaitForFrame(int at_least, int timeout_ms) {
    const long long end = NowMs() + timeout_ms;
    while (get_qebclient_frame_id() < at_least) {
        if (NowMs() > end) return false;
        SleepMs(2);
    }
    return true;
}

class CameraFaultTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Pictures().empty());
        ASSERT_EQ(attach_qebclient_sm(), -1) << "a camera block is left over";
        char dir[] = "/tmp/camera_faults_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        if (held_ != -1) stop_shared_memory(held_);
        std::size_t size = 0;
        unsigned uid = 0;
        if (faults::ObjectStat(kBlockName, &size, &uid) && uid != geteuid()) faults::RemoveObject(kBlockName);
        const int left = attach_qebclient_sm();
        if (left != -1) {
            ADD_FAILURE() << "the camera block outlived its holders";
            stop_shared_memory(left);
        }
        EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }
    // Attaches this process as a consumer; TearDown leaves.
    bool Hold() {
        held_ = attach_qebclient_sm();
        return held_ != -1;
    }
    std::string Config(int port) { return faults::WriteCameraConfig(dir_, port); }

    std::string dir_;
    int held_ = -1;
};

struct CameraCase {
    const char* name;
    std::vector<std::string> camera;
    bool ends_by_itself;  // the producer sees the end of the stream
};

class MisbehavingCamera : public CameraFaultTest, public testing::WithParamInterface<CameraCase> {};

// Three good pictures, then the camera closes or stalls half way through
// the fourth: the third stays in the block, intact, for its consumers.
TEST_P(MisbehavingCamera, NewestGoodPictureStaysForItsConsumers) {
    ChildProcess camera;
    const int port = faults::StartCameraSimulator(camera, GetParam().camera);
    ASSERT_NE(port, 0);
    ChildProcess feeder;
    ASSERT_TRUE(faults::StartQebFeeder(feeder, Config(port))) << feeder.Output();
    ASSERT_TRUE(Hold());
    ASSERT_TRUE(WaitForFrame(3, testing_support::kPatientMs));
    SleepMs(400);  // long past the next picture's time

    EXPECT_EQ(get_qebclient_frame_id(), 3);
    unsigned long first_seq = 0;
    std::string why;
    EXPECT_TRUE(PictureIntact(&first_seq, &why)) << why;

    if (GetParam().ends_by_itself) {
        EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 1);  // a failure
        EXPECT_TRUE(faults::EndsWith(feeder.Output(), "*** Erreur GetQEBNextFrame()\n")) << feeder.Output();
    } else {
        EXPECT_TRUE(feeder.Running());
                EXPECT_EQ(faults::StopWithSigint(feeder), 0);
        EXPECT_TRUE(faults::EndsWith(feeder.Output(), "--> Exiting.\n")) << feeder.Output();
    }
    // The producer has left the block; this consumer still holds it.
    EXPECT_EQ(get_qebclient_frame_id(), 3);
    unsigned long seq = 0;
    EXPECT_TRUE(PictureIntact(&seq, &why)) << why;
    EXPECT_EQ(seq, first_seq);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MisbehavingCamera,
    testing::Values(CameraCase{"Closes", {"--fps", "10", "--close-after", "3"}, true},
                    CameraCase{"StallsMidPicture", {"--fps", "10", "--stall-after", "3"}, false},
                    CameraCase{"TricklesThenStalls", {"--fps", "10", "--trickle", "--stall-after", "3"}, false}),
    [](const testing::TestParamInfo<CameraCase>& info) { return std::string(info.param.name); });

struct StopCase {
    const char* name;
    int signal;
    int status;  // of the stopped producer
};

class ProducerRestart : public CameraFaultTest, public testing::WithParamInterface<StopCase> {};

// Consumers keep the last picture while no producer runs; the next producer
// joins the same block and they go on with its pictures from frame id 1.
TEST_P(ProducerRestart, ConsumersKeepThePictureAndFollowTheNextProducer) {
    ChildProcess camera;
    const int port = faults::StartCameraSimulator(camera, {"--fps", "30"});
    ASSERT_NE(port, 0);
    ChildProcess first;
    ASSERT_TRUE(faults::StartQebFeeder(first, Config(port))) << first.Output();
    ASSERT_TRUE(Hold());
    ChildProcess other;  // a second consumer, in a process of its own
    ASSERT_TRUE(other.Start({"soak_consumer", "--blocks", "camera", "--allow-restarts"}, {}, true));
    ASSERT_TRUE(other.WaitForOutput("soak_consumer: reading\n", testing_support::kPatientMs)) << other.Output();
    ASSERT_TRUE(WaitForFrame(10, testing_support::kPatientMs));

    first.Signal(GetParam().signal);
    ASSERT_EQ(first.Wait(testing_support::kPatientMs), GetParam().status);
    const int left = get_qebclient_frame_id();
    unsigned long left_seq = 0;
    std::string why;
    EXPECT_TRUE(PictureIntact(&left_seq, &why)) << why;
    SleepMs(300);
    EXPECT_EQ(get_qebclient_frame_id(), left);
    unsigned long seq = 0;
    EXPECT_TRUE(PictureIntact(&seq, &why)) << why;
    EXPECT_EQ(seq, left_seq);

    ChildProcess second;
    ASSERT_TRUE(faults::StartQebFeeder(second, Config(port))) << second.Output();
    reset_qebclient_connected();
    const long long end = NowMs() + testing_support::kPatientMs;
    while (get_qebclient_frame_id() == -1 && NowMs() < end) SleepMs(1);
    const int restarted = get_qebclient_frame_id();
    EXPECT_GE(restarted, 1) << "the connected flag came back";
    EXPECT_LT(restarted, left) << "frame ids start again";
    ASSERT_TRUE(WaitForFrame(restarted + 3, testing_support::kPatientMs));
    EXPECT_TRUE(LivePictureIntact(&seq, &why)) << why;
    EXPECT_GT(seq, left_seq) << "pictures the camera sent after the restart";

    EXPECT_EQ(faults::StopWithSigint(other), 0) << other.Output();
    EXPECT_NE(other.Output().find("camera producer restarts seen 1\n"), std::string::npos) << other.Output();
    EXPECT_NE(other.Output().find("soak_consumer: ok\n"), std::string::npos) << other.Output();
    EXPECT_EQ(faults::StopWithSigint(second), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProducerRestart,
                         testing::Values(StopCase{"Killed", SIGKILL, -1}, StopCase{"Terminated", SIGTERM, 0}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Both producers and the simulators, for the tests that need the whole system.
class BothProducers : public CameraFaultTest {
protected:
    void SetUp() override {
        CameraFaultTest::SetUp();
        const int robot_port = faults::StartRobotSimulator(robot_);
        const int camera_port = faults::StartCameraSimulator(camera_, {"--fps", "30"});
        ASSERT_NE(robot_port, 0);
        ASSERT_NE(camera_port, 0);
        ASSERT_TRUE(faults::StartDromvelFeeder(robot_feeder_, robot_port)) << robot_feeder_.Output();
        ASSERT_TRUE(faults::StartQebFeeder(camera_feeder_, Config(camera_port))) << camera_feeder_.Output();
    }
    void StopProducers() {
        EXPECT_EQ(faults::StopWithSigint(robot_feeder_), 0);
        EXPECT_EQ(faults::StopWithSigint(camera_feeder_), 0);
    }
    ChildProcess robot_;
    ChildProcess camera_;
    ChildProcess robot_feeder_;
    ChildProcess camera_feeder_;
};

TEST_F(BothProducers, ConsumerKilledWhileHoldingBothBlocksHarmsNothing) {
    ChildProcess consumer;
    ASSERT_TRUE(consumer.Start({"soak_consumer"}, {}, true));
    ASSERT_TRUE(consumer.WaitForOutput("soak_consumer: reading\n", testing_support::kPatientMs)) << consumer.Output();
    SleepMs(200);
    consumer.Signal(SIGKILL);
    EXPECT_EQ(consumer.Wait(testing_support::kPatientMs), -1);

    EXPECT_TRUE(robot_feeder_.Running());
    EXPECT_TRUE(camera_feeder_.Running());
    ASSERT_TRUE(Hold());
    const int now = get_qebclient_frame_id();
    EXPECT_TRUE(WaitForFrame(now + 3, testing_support::kPatientMs)) << "the camera producer goes on";
    ChildProcess fresh;  // both blocks are still there and published
    ASSERT_TRUE(fresh.Start({"soak_consumer", "--once"}, {}, true));
    EXPECT_EQ(fresh.Wait(testing_support::kPatientMs), 0) << fresh.Output();
    StopProducers();
}

// Attach and leave thousands of times while both producers publish: in one
// process (attach, then the core's stop with the identifier) and as many
// short consumer processes. Every attach works, reads are sane, nothing is
// left behind.
TEST_F(BothProducers, ThousandsOfAttachesAndDetachesLeakNothing) {
    // One round first, so that whatever the core sets up once is in place.
    ASSERT_TRUE(Hold());
    ASSERT_TRUE(WaitForFrame(1, testing_support::kPatientMs));
    stop_shared_memory(held_);
    held_ = -1;
    const int descriptors = faults::OpenDescriptors();
    const int mappings = faults::MappingLines();
    int newest = 0;
    for (int i = 0; i < 3000; ++i) {
        const int id = attach_qebclient_sm();
        ASSERT_NE(id, -1) << "attach " << i;
        if (i == 0) {
            EXPECT_EQ(faults::MappingLines(), mappings + 1) << "the attachment is one mapping";
        }
        const int frame = get_qebclient_frame_id();
        const int length = get_jpeg_length();
        const unsigned char* data = get_jpeg_data();
        ASSERT_GT(frame, 0) << "attach " << i;  // attaching leaves the flag set
        ASSERT_GE(frame, newest);
        newest = frame;
        ASSERT_GE(length, 0);
        ASSERT_LE(length, QEB_JPEG_AREA_SIZE);
        ASSERT_NE(data, nullptr);
        if (length > 0) {
            ASSERT_EQ(data[0], 0xFF) << "attach " << i;
            ASSERT_EQ(data[1], 0xD8) << "attach " << i;
        }
        ASSERT_EQ(stop_shared_memory(id), 0);
    }
    EXPECT_EQ(faults::OpenDescriptors(), descriptors);
    EXPECT_EQ(faults::MappingLines(), mappings);
    EXPECT_GT(newest, 1);

    for (int i = 0; i < 150; ++i) {
        ChildProcess consumer;
        ASSERT_TRUE(consumer.Start({"soak_consumer", "--once"}, {}, true));
        ASSERT_EQ(consumer.Wait(testing_support::kPatientMs), 0) << "process " << i << ": " << consumer.Output();
    }
    EXPECT_TRUE(robot_feeder_.Running());
    EXPECT_TRUE(camera_feeder_.Running());
    StopProducers();
}

// Objects put under the name by someone else: a live object of another size
// or another user's object makes QebFeeder end with status 0 before it
// connects, and a consumer's attach fails without touching it. A stale
// object (nobody holds it) is replaced by a fresh block.
struct ForeignCase {
    const char* name;
    bool live;
    bool foreign_owner;
    bool producer_runs;
};

class ForeignObject : public CameraFaultTest, public testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignObject, EndsCleanlyOrIsReplaced) {
    const ForeignCase& c = GetParam();
    if (c.foreign_owner && geteuid() != 0) GTEST_SKIP() << "giving the object to another user needs root";
    platform::NamedBlock live;
    if (c.live) {
        ASSERT_EQ(platform::OpenNamedBlock(kBlockName, 4096, true, &live), 0);
    } else {
        ASSERT_TRUE(faults::MakeObject(kBlockName, c.foreign_owner ? 100048 : 4096, 0x01, c.foreign_owner));
    }
    ChildProcess camera;
    const int port = faults::StartCameraSimulator(camera, {"--fps", "30"});
    ASSERT_NE(port, 0);
    const std::string config = Config(port);
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", config}, {}, true));

    if (c.producer_runs) {
        ASSERT_TRUE(feeder.WaitForOutput("Mean frequency", testing_support::kPatientMs)) << feeder.Output();
        ASSERT_TRUE(Hold());
        ASSERT_TRUE(WaitForFrame(2, testing_support::kPatientMs));
        unsigned long seq = 0;
        std::string why;
        EXPECT_TRUE(LivePictureIntact(&seq, &why)) << why;
        EXPECT_EQ(faults::StopWithSigint(feeder), 0);
    } else {
        EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 1);  // the block could not be made: a failure
        EXPECT_EQ(feeder.Output(), "--> Loading QEBClient config file: " + config +
                                       "\nInitializing QEB streaming on IP 127.0.0.1, port " + std::to_string(port) +
                                       "...\n");
        EXPECT_EQ(attach_qebclient_sm(), -1);
        ChildProcess consumer;  // a fresh consumer process fails to attach, without a fault
        ASSERT_TRUE(consumer.Start({"soak_consumer", "--once"}, {}, true));
        EXPECT_EQ(consumer.Wait(testing_support::kPatientMs), 1) << consumer.Output();
        EXPECT_NE(consumer.Output().find("soak_consumer: cannot attach the camera block\n"), std::string::npos);
        std::size_t size = 0;
        unsigned uid = 0;
        ASSERT_TRUE(faults::ObjectStat(kBlockName, &size, &uid));
        EXPECT_EQ(size, c.live ? 4096u : 100048u) << "left as it was";
    }
    if (c.live) platform::CloseNamedBlock(&live);
    if (c.foreign_owner) faults::RemoveObject(kBlockName);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignObject,
                         testing::Values(ForeignCase{"LiveOfAnotherSize", true, false, false},
                                         ForeignCase{"AnotherUsers", false, true, false},
                                         ForeignCase{"StaleOfAnotherSize", false, false, true}),
                         [](const testing::TestParamInfo<ForeignCase>& info) { return std::string(info.param.name); });

}  // namespace
