// DromvelFeeder against a robot whose every answer has a bad checksum: a
// failed exchange's lines come with each exchange by default, and at most
// once per ten seconds (with a count) under --quiet.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

#include "robot_library/dromvel_mem.h"
#include "tests/support/block_test_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/output_text.h"

using testing_support::ChildProcess;

namespace {

BlockTestLock robot_block_lock;

using testing_support::Count;

struct Case {
    const char* name;
    std::vector<std::string> options;
    bool quiet;
};

TEST(DromvelFeederLogs, FailedExchangesAreLimitedOnlyUnderQuiet) {
    const Case cases[] = {{"by default", {}, false}, {"--quiet", {"--quiet"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess robot;
        ASSERT_TRUE(robot.Start({"robot_simulator", "--port", "0", "--bad-checksum-every", "1"}, {}, true));
        const std::string key = "listening on port ";
        ASSERT_TRUE(robot.WaitForOutput(key, testing_support::kPatientMs));
        ASSERT_TRUE(robot.WaitForOutput("\n", testing_support::kPatientMs));
        const int port = std::stoi(robot.Output().substr(robot.Output().find(key) + key.size()));

        const long long start_ms = testing_support::NowMs();
        ChildProcess feeder;
        std::vector<std::string> argv = {"DromvelFeeder"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
        ASSERT_TRUE(feeder.Start(argv, {}, true));
        ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", testing_support::kPatientMs)) << feeder.Output();
        ASSERT_EQ(init_shared_memory(), 1);
        // Each exchange, failed or not, publishes a frame: wait for 100.
        for (long long give_up = testing_support::NowMs() + 4 * testing_support::kPatientMs;
             get_frame_id() < 100 && testing_support::NowMs() < give_up;) {
            usleep(50 * 1000);
        }
        ASSERT_GE(get_frame_id(), 100);
        stop_shared_memory();  // the block goes with its producer: the next case starts from frame 1
        feeder.Signal(SIGTERM);
        EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0) << feeder.Output();
        const long long seconds = (testing_support::NowMs() - start_ms) / 1000;
        robot.Signal(SIGTERM);
        robot.Wait(testing_support::kPatientMs);

        const std::string& output = feeder.Output();
        const int bad = Count(output, "Bad checksum. Nothing done o((\n");
        const int errors = Count(output, "*** Erreur Update\n");
        if (c.quiet) {
            EXPECT_GE(bad, 1) << output;
            EXPECT_LE(bad, 1 + seconds / 10 + 1) << output;
            EXPECT_LE(errors, 1 + seconds / 10 + 1) << output;
        } else {
            EXPECT_GE(bad, 99) << output.substr(0, 2000);
            EXPECT_EQ(errors, bad);
        }
    }
}

}  // namespace
