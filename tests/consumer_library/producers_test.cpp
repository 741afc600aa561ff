// The consumer library against the real producers and simulators: one
// writer per block, liveness and sessions across a killed and restarted
// producer, and whole pictures for several reader processes at a high rate.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consumer_library/dromvel_qeb.h"
#include "tests/faults/fault_processes.h"

namespace {

using faults::ChildProcess;

faults::BlockLocks block_locks;  // the real block names, for the whole program

// mkdtemp fills the XXXXXX of the writable array and creates the directory; if it fails, /tmp
// itself is used.
std::string TempDir() {
    char pattern[] = "/tmp/dq_producers_XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "/tmp";
}

// A QebFeeder configuration at a given mean rate.
std::string CameraConfig(const std::string& dir, int port, int mean) {
    // The ofstream is a temporary, so it is flushed and closed at the end of the statement and the
    // file is whole before its path is returned.
    const std::string path = dir + "/qeb.config";
    std::ofstream(path) << "<Config>\n  <QebClient>\n    <ServerTCPIP>127.0.0.1</ServerTCPIP>\n"
                        << "    <ServerTCPPort>" << port << "</ServerTCPPort>\n"
                        << "    <Frequency Mean=\"" << mean << "\" Warning=\"100.0\"/>\n  </QebClient>\n</Config>\n";
    return path;
}

// For each kind the first producer is started by its helper, then a second of the same kind is run
// directly; only the second must exit by itself, with nonzero status and the "already publishes
// into" message.
TEST(Producers, ASecondProducerOfTheSameKindRefusesAndTheFirstGoesOn) {
    ChildProcess robot_sim;
    ChildProcess camera_sim;
    const int robot_port = faults::StartRobotSimulator(robot_sim);
    const int camera_port = faults::StartCameraSimulator(camera_sim);
    ASSERT_NE(robot_port, 0);
    ASSERT_NE(camera_port, 0);
    const std::string config = faults::WriteCameraConfig(TempDir(), camera_port);

    struct Case {
        const char* name;
        std::vector<std::string> argv;
        // Both kinds share one signature taking port and config; each lambda ignores the argument
        // its producer does not use.
        bool (*start)(ChildProcess&, int, const std::string&);
    };
    const Case cases[] = {
        {"DromvelFeeder", {"DromvelFeeder", "127.0.0.1", std::to_string(robot_port)},
         [](ChildProcess& p, int port, const std::string&) { return faults::StartDromvelFeeder(p, port); }},
        {"QebFeeder", {"QebFeeder", config},
         [](ChildProcess& p, int, const std::string& c) { return faults::StartQebFeeder(p, c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess first;
        ASSERT_TRUE(c.start(first, robot_port, config));
        ChildProcess second;
        ASSERT_TRUE(second.Start(c.argv, {}, true));
        const int status = second.Wait(testing_support::kPatientMs);
        EXPECT_NE(status, 0);
        EXPECT_NE(status, -2) << "the second one must end by itself";
        EXPECT_NE(second.Output().find("already publishes into"), std::string::npos) << second.Output();
        // The first goes on publishing, with the same session.
        dq_robot* robot = nullptr;
        dq_camera* camera = nullptr;
        uint64_t session = 0;
        // The first wait takes zeros for session and frame and gives a sample; the second asks for
        // one newer than it, so it returns ok only if the first producer still publishes after the
        // second was refused.
        if (std::string(c.name) == "DromvelFeeder") {
            ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
            dq_robot_sample s{};
            ASSERT_EQ(dq_robot_wait(robot, 0, 0, 5.0, &s), DQ_OK);
            ASSERT_EQ(dq_robot_wait(robot, s.stamp.session, s.stamp.frame_id, 5.0, &s), DQ_OK);
            session = dq_robot_producer_session(robot);
            EXPECT_EQ(s.stamp.session, session);
        } else {
            ASSERT_EQ(dq_camera_open(&camera), DQ_OK);
            // The picture is kept on the heap and deleted once its stamp has been checked.
            auto* p = new dq_picture;
            ASSERT_EQ(dq_camera_wait(camera, 0, 0, 5.0, p), DQ_OK);
            ASSERT_EQ(dq_camera_wait(camera, p->stamp.session, p->stamp.frame_id, 5.0, p), DQ_OK);
            session = dq_camera_producer_session(camera);
            EXPECT_EQ(p->stamp.session, session);
            delete p;
        }
        // A session of 0 is what the block reports with no live producer, as the killed-producer
        // test below shows.
        EXPECT_NE(session, 0u);
        EXPECT_EQ(faults::StopWithSigint(first), 0);
        // Each iteration opens only one of the two handles; the other is still nullptr.
        dq_robot_close(robot);
        dq_camera_close(camera);
    }
}

TEST(Producers, LivenessAndSessionAcrossAKilledAndRestartedProducer) {
    ChildProcess robot_sim;
    const int port = faults::StartRobotSimulator(robot_sim);
    ASSERT_NE(port, 0);
    ChildProcess feeder;
    ASSERT_TRUE(faults::StartDromvelFeeder(feeder, port));
    dq_robot* robot = nullptr;
    ASSERT_EQ(dq_robot_open(&robot), DQ_OK);
    dq_robot_sample s{};
    // Waiting until frame 5 makes sure the feeder publishes steadily before it is killed.
    ASSERT_EQ(dq_robot_wait(robot, 0, 0, 5.0, &s), DQ_OK);
    while (s.stamp.frame_id < 5) ASSERT_EQ(dq_robot_wait(robot, s.stamp.session, s.stamp.frame_id, 5.0, &s), DQ_OK);
    const uint64_t first = s.stamp.session;
    EXPECT_EQ(dq_robot_producer_alive(robot), 1);
    EXPECT_EQ(dq_robot_producer_session(robot), first);

    // SIGKILL ends the feeder without any cleanup of its own, yet liveness and session must still
    // drop to 0 while the last sample stays readable.
    feeder.Signal(SIGKILL);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), -1);
    EXPECT_EQ(dq_robot_producer_alive(robot), 0);
    EXPECT_EQ(dq_robot_producer_session(robot), 0u);
    dq_robot_sample last{};
    ASSERT_EQ(dq_robot_read(robot, &last), DQ_OK) << "the last sample stays";
    EXPECT_EQ(last.stamp.session, first);
    // Nothing newer can come from a dead producer, so the wait ends after 0.3 s with DQ_NONE.
    EXPECT_EQ(dq_robot_wait(robot, last.stamp.session, last.stamp.frame_id, 0.3, &s), DQ_NONE);

    ChildProcess restarted;
    // The restarted feeder counts frames from 1 again; the wait still returns its sample as newer
    // because its session is greater than the old one, as the next two checks show.
    ASSERT_TRUE(faults::StartDromvelFeeder(restarted, port));
    // Its frame ids start again at 1, yet its samples are newer.
    ASSERT_EQ(dq_robot_wait(robot, last.stamp.session, last.stamp.frame_id, 5.0, &s), DQ_OK);
    EXPECT_GT(s.stamp.session, first);
    EXPECT_LT(s.stamp.frame_id, last.stamp.frame_id);
    EXPECT_EQ(dq_robot_producer_alive(robot), 1);
    EXPECT_EQ(dq_robot_producer_session(robot), s.stamp.session);
    EXPECT_EQ(faults::StopWithSigint(restarted), 0);
    dq_robot_close(robot);
}

// QebFeeder at 200 pictures a second and DromvelFeeder, read by four
// processes at once: every picture equals one the camera sent, every
// sample one answer of the robot.
TEST(Producers, EveryCopyIsWholeForSeveralReadersOfAFastCamera) {
    ChildProcess robot_sim;
    ChildProcess camera_sim;
    const int robot_port = faults::StartRobotSimulator(robot_sim);
    // The simulator sends 200 pictures a second and the feeder's configuration expects the same
    // mean rate.
    const int camera_port = faults::StartCameraSimulator(camera_sim, {"--fps", "200"});
    ASSERT_NE(robot_port, 0);
    ASSERT_NE(camera_port, 0);
    ChildProcess robot_feeder;
    ChildProcess camera_feeder;
    ASSERT_TRUE(faults::StartDromvelFeeder(robot_feeder, robot_port));
    ASSERT_TRUE(faults::StartQebFeeder(camera_feeder, CameraConfig(TempDir(), camera_port, 200)));

    ChildProcess readers[4];
    const char* blocks[4] = {"camera", "camera", "camera", "robot"};
    for (int i = 0; i < 4; ++i) {
        // Three readers share the camera block and one reads the robot block, all running at the
        // same time as separate processes.
        ASSERT_TRUE(readers[i].Start({"whole_reader", "3", faults::PicturesDir(), blocks[i]}, {}, true));
    }
    for (ChildProcess& reader : readers) {
        // Each reader gets up to 20000 ms and must exit 0; its output is printed so the counts
        // appear in the test log.
        EXPECT_EQ(reader.Wait(20000), 0) << reader.Output();
        EXPECT_NE(reader.Output().find("pictures "), std::string::npos);
        std::printf("%s", reader.Output().c_str());
    }
    // Both feeders must stop cleanly on SIGINT while the readers' blocks are left behind.
    EXPECT_EQ(faults::StopWithSigint(camera_feeder), 0);
    EXPECT_EQ(faults::StopWithSigint(robot_feeder), 0);
}

}  // namespace
