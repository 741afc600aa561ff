// dromvel_viewer as a user runs it, against a robot block that this test
// publishes into as a producer does (see block_fixture.h): what it says with
// a live producer, a stopped one, nothing whole yet and no block at all.
#include <signal.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consumer_library/dromvel_qeb.h"
#include "tests/consumer_library/block_fixture.h"
#include "tests/support/block_test_lock.h"
#include "tests/support/child_process.h"
#include "tools/dromvel_field_names.h"

namespace {

using consumer_test::RobotProducer;
using testing_support::ChildProcess;

BlockTestLock block_lock;  // the real robot block, for the whole program

const std::string kNoProducer =
    "dromvel_viewer: no producer publishes into the robot block (is DromvelFeeder running?)\n";
const std::string kNothingWhole = "dromvel_viewer: no whole sample yet\n";
const std::string kUsage = "usage: dromvel_viewer [--once] [--stale-after S]\n";
// The fixture's samples are stamped in 2023: these cases look past their age.
const std::vector<std::string> kAnyAge = {"--stale-after", "1e10"};

// The viewer's line for the fixture's sample k, its age written as A.
std::string Line(int k, int connected, uint64_t session) {
    char head[160];
    std::snprintf(head, sizeof head, "connected %d frame %d seconds %.3f session %" PRIu64 " age A", connected, k,
                  k * 0.02, session);
    std::string line = head;
    for (int i = 0; i < kDromvelFieldCount; ++i) {
        line += std::string(" ") + kDromvelFieldNames[i] + " " + std::to_string(k * 13 + i);
    }
    return line + "\n";
}

// Checks each line's age against the fixture's stamp of its frame (seconds
// since 1700000000 + k), then writes it as A.
std::string MaskAges(const std::string& output) {
    const std::regex age("frame (\\d+) (seconds \\S+ session \\d+) age ([0-9.]+) ");
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (std::sregex_iterator m(output.begin(), output.end(), age), end; m != end; ++m) {
        const int k = std::stoi((*m)[1]);
        const double stamp = 1700000000.0 + k + (k % 1000000) / 1e6;
        EXPECT_LT(std::fabs(std::stod((*m)[3]) - (now - stamp)), testing_support::kPatientMs / 1000.0) << output;
    }
    return std::regex_replace(output, age, "frame $1 $2 age A ");
}

// A producer of the robot block; Stop() leaves the block and its last sample
// held by a consumer, as when DromvelFeeder ends while others read.
struct Producer {
    RobotProducer robot;
    dq_robot* consumer = nullptr;

    ~Producer() { dq_robot_close(consumer); }
    bool Start() {
        if (!robot.Create()) return false;
        const int claim = robot.Claim();
        EXPECT_EQ(claim, 0) << "another producer on the robot block? pgrep -fa Feeder";
        return claim == 0;
    }
    void Stop() {
        ASSERT_EQ(dq_robot_open(&consumer), DQ_OK);
        robot.Release();
    }
};

TEST(DromvelViewer, HelpAndBadArguments) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const Case& c : {Case{{"--help"}, 0}, Case{{"--once", "--help"}, 0}, Case{{"--bogus"}, 1},
                          Case{{"extra"}, 1}, Case{{"--once", "-x"}, 1},
                          Case{{"--stale-after", "0"}, 1}, Case{{"--stale-after", "soon"}, 1},
                          Case{{"--stale-after"}, 1}}) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv{"dromvel_viewer"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess viewer;
        ASSERT_TRUE(viewer.Start(argv, {}, true));
        EXPECT_EQ(viewer.Wait(testing_support::kPatientMs), c.status);
        EXPECT_EQ(viewer.Output().rfind(kUsage, 0), 0u) << viewer.Output();
    }
}

TEST(DromvelViewer, OnceWithoutBlockExitsWithMessage) {
    ChildProcess viewer;
    ASSERT_TRUE(viewer.Start({"dromvel_viewer", "--once"}, {}, true));
    EXPECT_EQ(viewer.Wait(testing_support::kPatientMs), 1);
    EXPECT_EQ(viewer.Output(), "dromvel_viewer: no block \"DromvelSharedMemoryFile\": no producer has created it\n");
}

// Started before its producer: says once that it waits, then shows what the
// producer publishes.
TEST(DromvelViewer, LiveWaitsForTheBlockToAppear) {
    const std::string waiting =
        "dromvel_viewer: waiting for the robot block \"DromvelSharedMemoryFile\" to appear (start DromvelFeeder)\n";
    ChildProcess viewer;
    ASSERT_TRUE(viewer.Start({"dromvel_viewer"}, {}, true));
    ASSERT_TRUE(viewer.WaitForOutput(waiting, testing_support::kPatientMs)) << viewer.Output();
    Producer producer;
    ASSERT_TRUE(producer.Start());
    producer.robot.Publish(1);
    ASSERT_TRUE(viewer.WaitForOutput("frame 1 ", testing_support::kPatientMs)) << viewer.Output();
    viewer.Signal(SIGINT);
    EXPECT_EQ(viewer.Wait(testing_support::kPatientMs), 0);
    const std::string output = MaskAges(viewer.Output());
    EXPECT_EQ(output.rfind(waiting, 0), 0u) << output;
    EXPECT_EQ(output.find(waiting, 1), std::string::npos) << "said once: " << output;
    EXPECT_NE(output.find(Line(1, 1, producer.robot.session())), std::string::npos) << output;
}

TEST(DromvelViewer, OnceShowsTheNewestWholeSampleAndWhoPublishes) {
    struct Case {
        const char* name;
        bool publish;
        bool stop;
        int status;
        std::string (*expected)(uint64_t session);
    };
    for (const Case& c : {
             Case{"live", true, false, 0, [](uint64_t s) { return Line(5, 1, s); }},
             Case{"stopped", true, true, 0, [](uint64_t s) { return Line(5, 0, s) + kNoProducer; }},
             Case{"nothing yet", false, false, 1, [](uint64_t) { return kNothingWhole; }},
             Case{"nothing, stopped", false, true, 1, [](uint64_t) { return kNoProducer + kNothingWhole; }},
         }) {
        SCOPED_TRACE(c.name);
        Producer producer;
        ASSERT_TRUE(producer.Start());
        if (c.publish) producer.robot.Publish(5);
        const uint64_t session = producer.robot.session();
        if (c.stop) producer.Stop();

        ChildProcess viewer;
        ASSERT_TRUE(viewer.Start({"dromvel_viewer", "--once", kAnyAge[0], kAnyAge[1]}, {}, true));
        EXPECT_EQ(viewer.Wait(testing_support::kPatientMs), c.status);
        EXPECT_EQ(MaskAges(viewer.Output()), c.expected(session));
    }
}

// A live producer whose newest sample is older than the limit (the
// fixture's, from 2023, by the default of 1 s): --once says so, status 3.
TEST(DromvelViewer, OnceSaysStaleAndEndsWithThree) {
    Producer producer;
    ASSERT_TRUE(producer.Start());
    producer.robot.Publish(5);
    ChildProcess viewer;
    ASSERT_TRUE(viewer.Start({"dromvel_viewer", "--once"}, {}, true));
    EXPECT_EQ(viewer.Wait(testing_support::kPatientMs), 3);
    EXPECT_EQ(MaskAges(viewer.Output()),
              Line(5, 1, producer.robot.session()) +
                  "dromvel_viewer: stale: the producer runs, but its newest sample measured from a good answer of "
                  "the robot is older than 1 s\n");
}

// Without a terminal: a line per new sample as its copy wakes the viewer, a
// word when the producer goes, the restarted producer's frame 1 shown as new.
TEST(DromvelViewer, LiveFollowsSamplesAndProducers) {
    Producer producer;
    ASSERT_TRUE(producer.Start());
    const uint64_t first = producer.robot.session();

    ChildProcess viewer;
    ASSERT_TRUE(viewer.Start({"dromvel_viewer", kAnyAge[0], kAnyAge[1]}, {}, true));
    ASSERT_TRUE(viewer.WaitForOutput(kNothingWhole, testing_support::kPatientMs)) << viewer.Output();
    for (int k = 1; k <= 2; ++k) {
        producer.robot.Publish(k);
        ASSERT_TRUE(viewer.WaitForOutput("frame " + std::to_string(k) + " ", testing_support::kPatientMs)) << viewer.Output();
    }
    producer.Stop();
    ASSERT_TRUE(viewer.WaitForOutput(kNoProducer, testing_support::kPatientMs)) << viewer.Output();
    ASSERT_EQ(producer.robot.Claim(), 0);
    const uint64_t second = producer.robot.session();
    ASSERT_NE(second, first);
    producer.robot.Publish(1);
    ASSERT_TRUE(viewer.WaitForOutput("session " + std::to_string(second), testing_support::kPatientMs)) << viewer.Output();

    viewer.Signal(SIGINT);
    EXPECT_EQ(viewer.Wait(testing_support::kPatientMs), 0);
    EXPECT_EQ(MaskAges(viewer.Output()), kNothingWhole + Line(1, 1, first) + Line(2, 1, first) + kNoProducer +
                                             Line(1, 1, second) + "dromvel_viewer: stopped\n");
}

}  // namespace
