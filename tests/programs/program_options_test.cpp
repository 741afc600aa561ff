// Every program of the project answers --version with its name and the
// build's version, and ends a usage error with status 1 (the examples have
// their own table, tests/consumer_library/examples_usage_test.py).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_version.h"
#include "tests/support/child_process.h"

using testing_support::ChildProcess;

namespace {

const char* const kPrograms[] = {"DromvelFeeder", "QebFeeder",      "robot_simulator", "camera_simulator",
                                 "dromvel_viewer", "qeb_snapshot", "live_view",       "soak_consumer"};

// Runs the program to its end, without input; its status and output.
int RunToEnd(const std::vector<std::string>& argv, std::string* output) {
    ChildProcess p;
    EXPECT_TRUE(p.Start(argv, {}, true));
    const int status = p.Wait(testing_support::kPatientMs);
    *output = p.Output();
    return status;
}

TEST(ProgramOptions, VersionNamesTheProgramAndTheBuild) {
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        std::string output;
        EXPECT_EQ(RunToEnd({program, "--version"}, &output), 0);
        EXPECT_EQ(output, std::string(program) + " " + DQ_PROGRAM_VERSION + "\n");
    }
}

TEST(ProgramOptions, UsageErrorsEndWithStatus1) {
    struct Case {
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {{"DromvelFeeder", "--bogus"}},
        {{"DromvelFeeder", "--stall-timeout", "x"}},
        {{"QebFeeder", "--bogus"}},
        {{"QebFeeder", "a.config", "b.config"}},
        {{"robot_simulator", "--bogus"}},
        {{"robot_simulator", "--port", "x"}},
        {{"camera_simulator", "--bogus"}},
        {{"camera_simulator", "--fps", "x"}},
        {{"dromvel_viewer", "--bogus"}},
        {{"qeb_snapshot", "--watch", "x"}},
        {{"live_view", "--listen", "8080"}},
        {{"soak_consumer", "--bogus"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        std::string output;
        EXPECT_EQ(RunToEnd(c.argv, &output), 1) << output;
        EXPECT_NE(output.find("usage"), std::string::npos) << output;
    }
}

// --timestamps: every line, a refusal's too, starts with the local time.
TEST(ProgramOptions, TimestampsStartEveryLine) {
    const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)");
    const std::vector<std::string> argv = {"DromvelFeeder", "--timestamps", "127.0.0.1", "0"};
    std::string output;
    EXPECT_EQ(RunToEnd(argv, &output), 1);
    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    EXPECT_GE(count, 2) << output;  // "argc = 4", then the refused port
    EXPECT_NE(output.find("The port must be a number from 1 to 65535"), std::string::npos) << output;
}

}  // namespace
