// dds_bridge publish against the real producers and a Fast DDS subscriber
// in the place of a ROS 2 node: pictures byte for byte as the camera
// simulator sent them, robot samples field for field as the block holds
// them, across a missing block at start, producer restarts, and
// subscribers that come late or are killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "consumer_library/dromvel_qeb.h"
#include "tests/dds_bridge/dds_test_support.h"
#include "tests/faults/fault_processes.h"
#include "tools/camera_simulator/simulator_pictures.h"
#include "tools/soak_consumer/simulator_expectations.h"

namespace {

using faults::ChildProcess;
using testing_support::kPatientMs;

faults::BlockLocks locks;  // the producers use the real block names

const char kCameraTopic[] = "rt/camera/image_raw/compressed";
const char kRobotTopic[] = "rt/dromvel/robot_sample";

std::string MakeDir() {
    char dir[] = "/tmp/dds_publish_test.XXXXXX";
    return mkdtemp(dir) != nullptr ? dir : "";
}

bool StartProbe(ChildProcess& probe, const std::string& out_dir, const std::string& reliability = "reliable",
                const std::string& ns = "") {
    return probe.Start({"fastdds_probe", "listen", std::to_string(dds_test::TestDomain()), reliability,
                        "rt" + ns + (kCameraTopic + 2), "rt" + ns + (kRobotTopic + 2), out_dir},
                       {}, true) &&
           probe.WaitForOutput("listening", kPatientMs);
}

// Records every robot sample the block holds, by session and frame id,
// read through the consumer library beside the bridge.
class BlockRecorder {
public:
    BlockRecorder() : thread_([this] { Run(); }) {}
    ~BlockRecorder() {
        stop_ = true;
        thread_.join();
    }
    bool Find(uint64_t session, int32_t frame, dq_robot_sample* out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = samples_.find({session, frame});
        if (it == samples_.end()) return false;
        *out = it->second;
        return true;
    }

private:
    void Run() {
        dq_robot* robot = nullptr;
        uint64_t session = 0;
        int32_t frame = 0;
        dq_robot_sample sample;
        while (!stop_) {
            if (robot == nullptr && dq_robot_open(&robot) != DQ_OK) {
                robot = nullptr;
                faults::SleepMs(50);
                continue;
            }
            if (dq_robot_wait(robot, session, frame, 0.2, &sample) != DQ_OK) continue;
            session = sample.stamp.session;
            frame = sample.stamp.frame_id;
            std::lock_guard<std::mutex> lock(mutex_);
            samples_[{session, frame}] = sample;
        }
        dq_robot_close(robot);
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::pair<uint64_t, int32_t>, dq_robot_sample> samples_;
    std::thread thread_;
};

// Each robot line of the probe: a sample the robot simulator sent, in the
// message as the block held it. At least min_matched of them are found in
// what the recorder saw; returns the sessions seen.
std::vector<uint64_t> CheckRobotLines(const std::string& output, BlockRecorder& recorder, int min_matched) {
    std::vector<uint64_t> sessions;
    int matched = 0;
    for (const auto& line : dds_test::Lines(output, "robot")) {
        // robot SEC NSEC FRAME_ID SESSION FRAME ELAPSED CONNECTED f0..f12
        EXPECT_EQ(line.size(), 21u);
        if (line.size() != 21u) continue;
        EXPECT_EQ(line[3], "base_link");
        EXPECT_EQ(line[7], "1");
        soak::RobotFields fields{};
        for (int i = 0; i < 13; ++i) fields.values[i] = std::stoi(line[8 + i]);
        EXPECT_TRUE(soak::IsSimulatorSample(fields)) << "not a sample the robot sent";
        const uint64_t session = std::stoull(line[4]);
        if (sessions.empty() || sessions.back() != session) sessions.push_back(session);
        dq_robot_sample held;
        if (!recorder.Find(session, std::stoi(line[5]), &held)) continue;
        ++matched;
        EXPECT_EQ(std::stol(line[1]), held.stamp.stamp_sec);
        EXPECT_EQ(std::stoul(line[2]), static_cast<unsigned long>(held.stamp.stamp_usec) * 1000ul);
        EXPECT_DOUBLE_EQ(std::stod(line[6]), held.stamp.elapsed);
        const int32_t held_fields[13] = {held.batVoltage,    held.speedFrontLeft, held.speedRearLeft,
                                         held.speedFrontRight, held.speedRearRight, held.irLeft,
                                         held.irRight,       held.irLeft2,        held.irRight2,
                                         held.odometryLeft,  held.odometryRight,  held.leftSpeed,
                                         held.rightSpeed};
        for (int i = 0; i < 13; ++i) EXPECT_EQ(fields.values[i], held_fields[i]) << "field " << i;
    }
    EXPECT_GE(matched, min_matched);
    return sessions;
}

// Each picture the probe kept: byte for byte one the camera simulator sent.
void CheckPictures(const std::string& output, const std::string& dir) {
    const std::vector<std::string> sent = camera_sim::LoadPictures(faults::PicturesDir());
    for (const auto& line : dds_test::Lines(output, "picture")) {
        // picture N SEC NSEC FRAME_ID FORMAT LENGTH
        ASSERT_EQ(line.size(), 7u);
        EXPECT_EQ(line[4], "camera");
        EXPECT_EQ(line[5], "jpeg");
        EXPECT_EQ(std::stoul(line[3]) % 1000, 0u) << "microseconds as nanoseconds";
        std::ifstream file(dir + "/picture-" + line[1] + ".jpg", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.size(), std::stoul(line[6]));
        unsigned long seq = 0;
        std::string why;
        EXPECT_TRUE(soak::PictureIsIntact(sent, reinterpret_cast<const unsigned char*>(bytes.data()),
                                          static_cast<int>(bytes.size()), &seq, &why))
            << "picture " << line[1] << ": " << why;
    }
}

// The distinct sessions in the bridge's lines that start with said, as
// "--> QebFeeder publishes into "..." (session N): forwarding."
std::set<std::string> SaidSessions(const std::string& output, const std::string& said) {
    std::set<std::string> sessions;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("(session ");
        if (line.compare(0, said.size(), said) == 0 && at != std::string::npos) {
            sessions.insert(line.substr(at + 9, line.find(')', at) - at - 9));
        }
    }
    return sessions;
}

TEST(DdsPublish, CarriesBothBlocksToAFastDdsSubscriberAcrossRestarts) {
    const std::string dir = MakeDir();
    ASSERT_FALSE(dir.empty());
    BlockRecorder recorder;

    // The bridge and a subscriber first: no block exists yet.
    ChildProcess bridge;
    ASSERT_TRUE(bridge.Start(dds_test::BridgeArgs("publish"), dds_test::LoopbackEnv(), true));
    ASSERT_TRUE(bridge.WaitForOutput("No block \"DromvelSharedMemoryFile\"", kPatientMs)) << bridge.Output();
    ASSERT_TRUE(bridge.WaitForOutput("No block \"QEBClientSharedMemoryFile\"", kPatientMs)) << bridge.Output();
    ChildProcess probe;
    const std::string first_dir = dir + "/first";
    ASSERT_EQ(system(("mkdir -p " + first_dir).c_str()), 0);
    ASSERT_TRUE(StartProbe(probe, first_dir)) << probe.Output();

    ChildProcess robot_sim, camera_sim, robot_feeder, camera_feeder;
    const int robot_port = faults::StartRobotSimulator(robot_sim);
    const int camera_port = faults::StartCameraSimulator(camera_sim);
    ASSERT_GT(robot_port, 0);
    ASSERT_GT(camera_port, 0);
    ASSERT_TRUE(faults::StartDromvelFeeder(robot_feeder, robot_port));
    ASSERT_TRUE(faults::StartQebFeeder(camera_feeder, faults::WriteCameraConfig(dir, camera_port)));

    ASSERT_TRUE(dds_test::WaitForLines(probe, "picture", 10)) << probe.Output() << bridge.Output();
    ASSERT_TRUE(dds_test::WaitForLines(probe, "robot", 30)) << bridge.Output();
    EXPECT_TRUE(bridge.WaitForOutput("--> DromvelFeeder publishes into", kPatientMs));

    // A late subscriber gets both topics too; then the first one is killed
    // and the bridge goes on for the late one.
    ChildProcess late;
    const std::string late_dir = dir + "/late";
    ASSERT_EQ(system(("mkdir -p " + late_dir).c_str()), 0);
    ASSERT_TRUE(StartProbe(late, late_dir)) << late.Output();
    ASSERT_TRUE(dds_test::WaitForLines(late, "picture", 5)) << late.Output();
    probe.Signal(SIGKILL);
    probe.Wait(kPatientMs);

    // Best effort under a namespace: a second bridge and a best-effort reader.
    ChildProcess best_effort_bridge, best_effort;
    const std::string best_effort_dir = dir + "/best_effort";
    ASSERT_EQ(system(("mkdir -p " + best_effort_dir).c_str()), 0);
    ASSERT_TRUE(best_effort_bridge.Start(
        dds_test::BridgeArgs("publish", {"--reliability", "best_effort", "--namespace", "cell2"}),
        dds_test::LoopbackEnv(), true));
    ASSERT_TRUE(StartProbe(best_effort, best_effort_dir, "best_effort", "/cell2")) << best_effort.Output();
    ASSERT_TRUE(dds_test::WaitForLines(best_effort, "picture", 5)) << best_effort_bridge.Output();
    ASSERT_TRUE(dds_test::WaitForLines(best_effort, "robot", 5)) << best_effort_bridge.Output();
    EXPECT_EQ(faults::StopWithSigint(best_effort_bridge), 0) << best_effort_bridge.Output();
    best_effort.Signal(SIGTERM);
    EXPECT_EQ(best_effort.Wait(kPatientMs), 0);
    const size_t before_restart = dds_test::Lines(late.Output(), "robot").size();

    // The robot's producer restarts: a new session comes through.
    ASSERT_EQ(faults::StopWithSigint(robot_feeder), 0);
    EXPECT_TRUE(bridge.WaitForOutput("No live DromvelFeeder publishes", kPatientMs)) << bridge.Output();
    ChildProcess robot_feeder2;
    ASSERT_TRUE(faults::StartDromvelFeeder(robot_feeder2, robot_port));
    ASSERT_TRUE(dds_test::WaitForLines(late, "robot", before_restart + 30)) << bridge.Output();
    ASSERT_TRUE(dds_test::WaitForLines(late, "picture", 15));

    // And the camera's: the bridge says the new session and forwards its pictures.
    const size_t pictures_before_restart = dds_test::Lines(late.Output(), "picture").size();
    ASSERT_EQ(faults::StopWithSigint(camera_feeder), 0);
    EXPECT_TRUE(bridge.WaitForOutput("No live QebFeeder publishes", kPatientMs)) << bridge.Output();
    ChildProcess camera_feeder2;
    ASSERT_TRUE(faults::StartQebFeeder(camera_feeder2, faults::WriteCameraConfig(dir, camera_port)));
    ASSERT_TRUE(dds_test::WaitForLines(late, "picture", pictures_before_restart + 10)) << bridge.Output();
    EXPECT_EQ(SaidSessions(bridge.Output(), "--> QebFeeder publishes into").size(), 2u) << bridge.Output();

    EXPECT_TRUE(bridge.Running());
    EXPECT_EQ(faults::StopWithSigint(bridge), 0) << bridge.Output();
    late.Signal(SIGTERM);
    EXPECT_EQ(late.Wait(kPatientMs), 0);

    CheckPictures(probe.Output(), first_dir);
    CheckPictures(late.Output(), late_dir);
    CheckPictures(best_effort.Output(), best_effort_dir);
    CheckRobotLines(best_effort.Output(), recorder, 1);
    CheckRobotLines(probe.Output(), recorder, 5);
    const std::vector<uint64_t> sessions = CheckRobotLines(late.Output(), recorder, 5);
    EXPECT_GE(sessions.size(), 2u) << "the restarted producer's session";

    EXPECT_EQ(faults::StopWithSigint(robot_feeder2), 0);
    EXPECT_EQ(faults::StopWithSigint(camera_feeder2), 0);
    robot_sim.Signal(SIGTERM);
    camera_sim.Signal(SIGTERM);
    robot_sim.Wait(kPatientMs);
    camera_sim.Wait(kPatientMs);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// Whether the probe got the robot sample with this frame id.
bool GotRobotFrame(ChildProcess& probe, int32_t frame) {
    for (const auto& line : dds_test::Lines(probe.Output(), "robot")) {
        if (line.size() > 5 && line[5] == std::to_string(frame)) return true;
    }
    return false;
}

bool WaitForRobotFrame(ChildProcess& probe, int32_t frame) {
    const long long end = testing_support::NowMs() + kPatientMs;
    while (!GotRobotFrame(probe, frame)) {
        if (testing_support::NowMs() > end || !probe.Running()) return false;
        faults::SleepMs(20);
    }
    return true;
}

// A producer that writes while the bridge is held (SIGSTOP, as a machine
// too busy would hold it): the bridge forwards the newest sample when it
// runs again, and on stopping says how many it forwarded and how many were
// written over before it could read them.
TEST(DdsPublish, SaysHowManySamplesWereWrittenOverBeforeItRead) {
    const std::string dir = MakeDir();
    ASSERT_FALSE(dir.empty());
    ChildProcess bridge;
    ASSERT_TRUE(bridge.Start(dds_test::BridgeArgs("publish", {"--no-camera"}), dds_test::LoopbackEnv(), true));
    ASSERT_TRUE(bridge.WaitForOutput("No block \"DromvelSharedMemoryFile\"", kPatientMs)) << bridge.Output();
    ChildProcess probe;
    ASSERT_TRUE(StartProbe(probe, dir)) << probe.Output();
    ChildProcess writer;
    ASSERT_TRUE(writer.Start({"robot_block_writer", "--per-line"}));
    ASSERT_TRUE(writer.WaitForOutput("ready", kPatientMs)) << writer.Output();
    ASSERT_TRUE(bridge.WaitForOutput("--> DromvelFeeder publishes into", kPatientMs)) << bridge.Output();

    const auto write = [&](int32_t frame) {
        writer.Write("\n");
        return writer.WaitForOutput("wrote " + std::to_string(frame) + "\n", kPatientMs);
    };
    // Each sample read before the next one comes.
    for (int32_t frame = 2; frame <= 4; ++frame) {
        ASSERT_TRUE(write(frame)) << writer.Output();
        ASSERT_TRUE(WaitForRobotFrame(probe, frame)) << bridge.Output() << probe.Output();
    }
    bridge.Signal(SIGSTOP);
    for (int32_t frame = 5; frame <= 9; ++frame) ASSERT_TRUE(write(frame)) << writer.Output();
    bridge.Signal(SIGCONT);
    ASSERT_TRUE(WaitForRobotFrame(probe, 9)) << bridge.Output() << probe.Output();
    for (int32_t frame = 5; frame <= 8; ++frame) EXPECT_FALSE(GotRobotFrame(probe, frame)) << frame;

    EXPECT_EQ(faults::StopWithSigint(bridge), 0) << bridge.Output();
    // Frame 1 went out too when the bridge was looking before the writer's first copy.
    const size_t forwarded = GotRobotFrame(probe, 1) ? 5 : 4;
    EXPECT_NE(bridge.Output().find("--> Forwarded " + std::to_string(forwarded) +
                                   " samples of \"DromvelSharedMemoryFile\"; 4 more were written over in the block "
                                   "before they could be read.\n"),
              std::string::npos)
        << bridge.Output();
    EXPECT_EQ(dds_test::Lines(probe.Output(), "robot").size(), forwarded) << probe.Output();

    writer.CloseInput();
    EXPECT_EQ(writer.Wait(kPatientMs), 0) << writer.Output();
    probe.Signal(SIGTERM);
    EXPECT_EQ(probe.Wait(kPatientMs), 0);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
