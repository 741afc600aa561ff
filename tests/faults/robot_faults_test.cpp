// Fault runs of the robot side: a robot that misbehaves or goes quiet, a
// producer killed or restarted under its consumers, a consumer that attaches
// and detaches thousands of times, and foreign objects under the block name.
// What must hold each time: the block holds only whole good samples, the
// newest one stays for consumers that hold the block, and SIGINT ends the
// producer with status 0 within a few seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "robot_library/dromvel_mem.h"
#include "tests/faults/fault_processes.h"
#include "tools/dromvel_fields.h"
#include "tools/soak_consumer/simulator_expectations.h"

namespace {

using faults::ChildProcess;
using faults::Count;
using faults::SleepMs;
using testing_support::NowMs;

faults::BlockLocks locks;  // for the whole program

const char kBlockName[] = "DromvelSharedMemoryFile";

struct Read {
    int frame = -1;  // -1 while not connected
    soak::RobotFields fields{};
};

// One read that belongs to one copy: the frame id does not change across it.
Read StableRead() {
    Read r;
    for (;;) {
        r.frame = get_frame_id();
        ReadDromvelFields(r.fields.values);
        if (get_frame_id() == r.frame) return r;
    }
}

int Odometry(const Read& r) { return r.fields.values[9]; }

// Attaching prints nothing on success; a failure's message is returned.
int Attach(std::string* message = nullptr) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    const int result = init_shared_memory();
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    if (message != nullptr) *message = out;
    return result;
}

// Polls until the producer's next copy has set the connected flag again.
bool WaitConnected(int timeout_ms) {
    const long long end = NowMs() + timeout_ms;
    while (!is_dromvel_connected()) {
        if (NowMs() > end) return false;
        SleepMs(1);
    }
    return true;
}

class RobotFaultTest : public testing::Test {
protected:
    void SetUp() override {
        std::string message;
        ASSERT_EQ(Attach(&message), 0) << "a robot block is left over";
    }
    void TearDown() override {
        stop_shared_memory();
        std::size_t size = 0;
        unsigned uid = 0;
        if (faults::ObjectStat(kBlockName, &size, &uid) && uid != geteuid()) faults::RemoveObject(kBlockName);
        std::string message;
        if (Attach(&message) != 0) {
            ADD_FAILURE() << "the robot block outlived its holders";
            stop_shared_memory();
        }
    }
};

struct MisbehaviourCase {
    const char* name;
    std::vector<std::string> robot;
};

class MisbehavingRobot : public RobotFaultTest, public testing::WithParamInterface<MisbehaviourCase> {};

// Garbage and bad checksums must never reach the block; what a consumer
// reads is always one whole answer, and it stays after the producer ends.
TEST_P(MisbehavingRobot, BlockHoldsOnlyWholeGoodSamplesAndSigintEndsIt) {
    ChildProcess robot;
    const int port = faults::StartRobotSimulator(robot, GetParam().robot);
    ASSERT_NE(port, 0) << robot.Output();
    ChildProcess feeder;
    ASSERT_TRUE(faults::StartDromvelFeeder(feeder, port)) << feeder.Output();
    ASSERT_EQ(Attach(), 1);

    Read last;
    int frames = 0;
    const long long end = NowMs() + testing_support::kPatientMs;
    while (frames < 10 && NowMs() < end) {
        const Read r = StableRead();
        ASSERT_TRUE(soak::IsSimulatorSample(r.fields)) << "frame " << r.frame << " irLeft " << r.fields.values[5];
        ASSERT_GE(Odometry(r), Odometry(last)) << "an older sample came back";
        if (r.frame != -1) {
            ASSERT_GE(r.frame, last.frame);
            if (r.frame > last.frame) ++frames;
            last = r;
        }
        SleepMs(2);
    }
    EXPECT_GE(frames, 10);
    EXPECT_GT(Odometry(last), 0) << "no good sample got through";

        EXPECT_EQ(faults::StopWithSigint(feeder), 0);
    EXPECT_NE(feeder.Output().find("--> Dromvel tracking stopped.\n"), std::string::npos);
    const Read kept = StableRead();
    EXPECT_TRUE(soak::IsSimulatorSample(kept.fields));
    EXPECT_GE(Odometry(kept), Odometry(last));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MisbehavingRobot,
    testing::Values(MisbehaviourCase{"Garbage", {"--garbage-every", "3"}},
                    MisbehaviourCase{"BadChecksums", {"--bad-checksum-every", "2"}},
                    MisbehaviourCase{"PacketsInPieces", {"--split"}},
                    MisbehaviourCase{"LatePiecesWithStrayBytes", {"--delay-ms", "15", "--split", "--stray-byte-every", "4"}},
                    MisbehaviourCase{"LostBytes", {"--lose-byte-every", "6"}},
                    MisbehaviourCase{"EverythingAtOnce", {"--split", "--garbage-every", "5", "--bad-checksum-every", "3"}}),
    [](const testing::TestParamInfo<MisbehaviourCase>& info) { return std::string(info.param.name); });

TEST_F(RobotFaultTest, SilentRobotLeavesTheLastSampleAndSigintEndsTheWait) {
    ChildProcess robot;
    const int port = faults::StartRobotSimulator(robot, {"--silent-after", "5"});
    ASSERT_NE(port, 0);
    ChildProcess feeder;
    ASSERT_TRUE(faults::StartDromvelFeeder(feeder, port));
    ASSERT_EQ(Attach(), 1);

    // Five answers, then the producer waits for a sixth that never comes.
    const long long end = NowMs() + testing_support::kPatientMs;
    while (Odometry(StableRead()) != 150 && NowMs() < end) SleepMs(5);
    const Read fifth = StableRead();
    ASSERT_EQ(Odometry(fifth), 150) << "frame " << fifth.frame << " irLeft " << fifth.fields.values[5] << "\n"
                                    << feeder.Output() << robot.Output();
    EXPECT_EQ(fifth.fields.values[5], 5) << "irLeft of answer 5";
    SleepMs(400);
    EXPECT_TRUE(feeder.Running());
    EXPECT_EQ(StableRead().fields.values[9], 150) << "nothing was published while the robot said nothing";

        EXPECT_EQ(faults::StopWithSigint(feeder), 0);
    EXPECT_EQ(Odometry(StableRead()), 150) << "the newest good sample stays for a consumer that holds the block";
}

struct StopCase {
    const char* name;
    int signal;
    int status;  // of the stopped producer
};

class ProducerRestart : public RobotFaultTest, public testing::WithParamInterface<StopCase> {};

// Consumers keep reading the last sample while no producer runs, then the
// next producer joins the same block and they read its samples: frame ids
// start again at 1 and the connected flag comes back.
TEST_P(ProducerRestart, ConsumersKeepTheLastSampleAndFollowTheNextProducer) {
    ChildProcess robot;
    const int port = faults::StartRobotSimulator(robot);
    ASSERT_NE(port, 0);
    ChildProcess first;
    ASSERT_TRUE(faults::StartDromvelFeeder(first, port));
    ASSERT_EQ(Attach(), 1);
    ChildProcess other;  // a second consumer, in a process of its own
    ASSERT_TRUE(other.Start({"soak_consumer", "--blocks", "robot", "--allow-restarts"}, {}, true));
    ASSERT_TRUE(other.WaitForOutput("soak_consumer: reading\n", testing_support::kPatientMs)) << other.Output();

    ASSERT_TRUE(WaitConnected(testing_support::kPatientMs));
    const long long end = NowMs() + testing_support::kPatientMs;
    while (get_frame_id() < 15 && NowMs() < end) SleepMs(5);
    first.Signal(GetParam().signal);
    ASSERT_EQ(first.Wait(testing_support::kPatientMs), GetParam().status);
    const Read left = StableRead();
    ASSERT_GE(left.frame, 15);
    ASSERT_TRUE(soak::IsSimulatorSample(left.fields));
    SleepMs(300);
    const Read still = StableRead();
    EXPECT_EQ(still.frame, left.frame);
    EXPECT_EQ(Odometry(still), Odometry(left));

    ChildProcess second;
    ASSERT_TRUE(faults::StartDromvelFeeder(second, port)) << second.Output();
    EXPECT_EQ(Count(second.Output(), "ERROR!!!"), 0) << second.Output();
    reset_dromvel_connected();
    ASSERT_TRUE(WaitConnected(testing_support::kPatientMs)) << "the connected flag came back";
    const int restarted = get_frame_id();
    EXPECT_GE(restarted, 1);
    EXPECT_LT(restarted, left.frame) << "frame ids start again";
    SleepMs(200);
    const Read later = StableRead();
    EXPECT_GT(later.frame, restarted);
    EXPECT_TRUE(soak::IsSimulatorSample(later.fields));
    EXPECT_GT(Odometry(later), Odometry(left)) << "the simulator's answers go on";

    EXPECT_EQ(faults::StopWithSigint(other), 0) << other.Output();
    EXPECT_NE(other.Output().find("robot producer restarts seen 1\n"), std::string::npos) << other.Output();
    EXPECT_NE(other.Output().find("robot frame ids strictly increasing: yes\n"), std::string::npos) << other.Output();
    EXPECT_EQ(faults::StopWithSigint(second), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProducerRestart,
                         testing::Values(StopCase{"Killed", SIGKILL, -1}, StopCase{"Terminated", SIGTERM, 0}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Attach and detach 3000 times while both producers publish: each attach
// works, reads are sane, and nothing is left behind in this process.
TEST_F(RobotFaultTest, ThousandsOfAttachesAndDetachesLeakNothing) {
    ChildProcess robot;
    ChildProcess camera;
    const int robot_port = faults::StartRobotSimulator(robot);
    const int camera_port = faults::StartCameraSimulator(camera, {"--fps", "30"});
    ASSERT_NE(robot_port, 0);
    ASSERT_NE(camera_port, 0);
    char dir[] = "/tmp/robot_faults_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ChildProcess robot_feeder;
    ChildProcess camera_feeder;
    ASSERT_TRUE(faults::StartDromvelFeeder(robot_feeder, robot_port));
    ASSERT_TRUE(faults::StartQebFeeder(camera_feeder, faults::WriteCameraConfig(dir, camera_port)));
    // One round first, so that whatever the library sets up once is in place.
    ASSERT_EQ(Attach(), 1);
    stop_shared_memory();

    const int descriptors = faults::OpenDescriptors();
    const int mappings = faults::MappingLines();
    int first = 0;
    int newest = 0;
    int connected_reads = 0;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(init_shared_memory(), 1) << "attach " << i;
        if (i == 0) {
            EXPECT_EQ(faults::MappingLines(), mappings + 1) << "the attachment is one mapping";
        }
        // Now and then wait for the next copy: the frame ids must go on.
        if (i % 300 == 0) {
            ASSERT_TRUE(WaitConnected(testing_support::kPatientMs)) << "attach " << i;
        }
        const Read r = StableRead();
        ASSERT_TRUE(soak::IsSimulatorSample(r.fields)) << "attach " << i;
        if (r.frame != -1) {
            ASSERT_GT(r.frame, 0);
            ASSERT_GE(r.frame, newest);
            if (first == 0) first = r.frame;
            newest = r.frame;
            ++connected_reads;
        }
        ASSERT_EQ(stop_shared_memory(), 1);
    }
    EXPECT_EQ(faults::OpenDescriptors(), descriptors);
    EXPECT_EQ(faults::MappingLines(), mappings);
    EXPECT_GE(connected_reads, 10);
    EXPECT_GT(newest, first) << "the producer published all along";

    EXPECT_EQ(faults::StopWithSigint(robot_feeder), 0);
    EXPECT_EQ(faults::StopWithSigint(camera_feeder), 0);
    EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

// Objects put under the name by someone else. A stale object (nobody holds
// it, as a dead process leaves it) of another size is replaced by a fresh
// block; another user's object is refused with the library's message.
TEST_F(RobotFaultTest, StaleObjectOfAnotherSizeIsReplacedByAFreshBlock) {
    ASSERT_TRUE(faults::MakeObject(kBlockName, 40, 0x01, false));
    std::string message;
    EXPECT_EQ(Attach(&message), 0) << "nobody holds it: no block to attach";
    EXPECT_EQ(message, "Could not open file mapping object (2).\n");
    ASSERT_TRUE(faults::MakeObject(kBlockName, 40, 0x01, false));  // the attach removed it

    ChildProcess robot;
    const int port = faults::StartRobotSimulator(robot);
    ASSERT_NE(port, 0);
    ChildProcess feeder;
    ASSERT_TRUE(faults::StartDromvelFeeder(feeder, port)) << feeder.Output();
    ASSERT_EQ(Attach(), 1);
    ASSERT_TRUE(WaitConnected(testing_support::kPatientMs));
    const Read r = StableRead();
    EXPECT_GT(r.frame, 0);
    EXPECT_TRUE(soak::IsSimulatorSample(r.fields));
    std::size_t size = 0;
    unsigned uid = 0;
    ASSERT_TRUE(faults::ObjectStat(kBlockName, &size, &uid));
    EXPECT_EQ(size, 80u);
    EXPECT_EQ(faults::StopWithSigint(feeder), 0);
}

TEST_F(RobotFaultTest, AnotherUsersObjectIsRefusedWithTheLibrarysMessage) {
    if (geteuid() != 0) GTEST_SKIP() << "giving the object to another user needs root";
    ASSERT_TRUE(faults::MakeObject(kBlockName, 80, 0x01, true));
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"DromvelFeeder", "127.0.0.1", "1"}, {"DROMVEL_DEFAULT_IP=127.0.0.1"}, true));
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 1);
    EXPECT_EQ(feeder.Output(),
              "argc = 3\ntype de longueur 80 octets.\n"
              "ERROR!!! int CreateSharedMemory() - Could not create file mapping object (13).\n"
              "a foreign object holds the name of the block \"DromvelSharedMemoryFile\" (owner: user \"nobody\", "
              "group \"nogroup\"; of another size, or not shared with a group of yours): end the program that made "
              "it, or remove it as its owner.\n");
    std::string message;
    EXPECT_EQ(Attach(&message), 0);
    EXPECT_EQ(message.rfind("Could not open file mapping object (13).\na foreign object holds the name", 0), 0u)
        << message;
    EXPECT_EQ(get_frame_id(), -1);  // no view: neutral, no fault
    std::size_t size = 0;
    unsigned uid = 0;
    ASSERT_TRUE(faults::ObjectStat(kBlockName, &size, &uid));
    EXPECT_EQ(size, 80u);
    EXPECT_EQ(uid, 65534u) << "left as it was";
    faults::RemoveObject(kBlockName);
}

}  // namespace
