// DromvelFeeder as a program: its command line, a run against the robot
// simulator read by this (separate) process through DromvelMem, stopping by
// signal, and the robot going away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/dromvel_block.h"
#include "platform/named_block.h"
#include "robot_library/dromvel_mem.h"
#include "tests/robot/block_test_lock.h"
#include "tests/support/child_process.h"

namespace {

using testing_support::ChildProcess;

BlockTestLock block_lock;  // for the whole program
using testing_support::NowMs;

const char kMissing[] = "Could not open file mapping object (2).\n";
const std::string kLoopbackDefault = "DROMVEL_DEFAULT_IP=127.0.0.1";

std::string Capture(const std::function<void()>& action) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// True when no process holds the robot block any more.
bool BlockIsGone() {
    int attached = 0;
    const std::string out = Capture([&] { attached = init_shared_memory(); });
    if (attached != 0) stop_shared_memory();
    return attached == 0 && out == kMissing;
}

class Simulator {
public:
    explicit Simulator(std::vector<std::string> options) {
        std::vector<std::string> argv = {"robot_simulator"};
        if (options.empty() || options[0] != "--port") argv.insert(argv.end(), {"--port", "0"});
        argv.insert(argv.end(), options.begin(), options.end());
        if (!process_.Start(argv, {}, true)) return;
        const std::string key = "listening on port ";
        if (!process_.WaitForOutput(key, 3000) || !process_.WaitForOutput("\n", 3000)) return;
        const std::string& out = process_.Output();
        const size_t at = out.find(key);
        if (at != std::string::npos) port_ = std::stoi(out.substr(at + key.size()));
    }
    int port() const { return port_; }
    ChildProcess& process() { return process_; }

private:
    ChildProcess process_;
    int port_ = 0;
};

struct Snapshot {
    bool connected;
    int frame;
    double seconds;
    int bat, front_left, rear_left, front_right, rear_right, ir_left, ir_right, ir_left2, ir_right2, odo_left,
        odo_right, left_speed, right_speed;
};

std::vector<int> Fields(const Snapshot& s) {
    return {s.bat,       s.front_left, s.rear_left, s.front_right, s.rear_right, s.ir_left,    s.ir_right,
            s.ir_left2, s.ir_right2,  s.odo_left,  s.odo_right,   s.left_speed, s.right_speed};
}

Snapshot Read() {
    Snapshot s{};
    s.connected = is_dromvel_connected();
    s.frame = get_frame_id();
    get_frame_sec(&s.seconds);
    s.bat = get_dromvel_batVoltage();
    s.front_left = get_dromvel_speedFrontLeft();
    s.rear_left = get_dromvel_speedRearLeft();
    s.front_right = get_dromvel_speedFrontRight();
    s.rear_right = get_dromvel_speedRearRight();
    s.ir_left = get_dromvel_irLeft();
    s.ir_right = get_dromvel_irRight();
    s.ir_left2 = get_dromvel_irLeft2();
    s.ir_right2 = get_dromvel_irRight2();
    s.odo_left = get_dromvel_odometryLeft();
    s.odo_right = get_dromvel_odometryRight();
    s.left_speed = get_dromvel_left_speed();
    s.right_speed = get_dromvel_right_speed();
    return s;
}

// Whether s is what the simulator sends in its k-th answer to 30/30, with
// k taken from the odometry (30 per answer) and every cycle a good one.
bool MatchesSimulatorAnswer(const Snapshot& s) {
    if (!s.connected || s.odo_left <= 0 || s.odo_left % 30 != 0) return false;
    const int k = s.odo_left / 30;
    return s.frame == k && s.odo_right == 30 * k && s.front_left == 30 && s.front_right == 30 && s.rear_left == 0 &&
           s.rear_right == 0 && s.bat == 180 - (k / 100) % 60 && s.ir_left == k % 256 &&
           s.ir_right == 255 - k % 256 && s.ir_left2 == (3 * k) % 256 && s.ir_right2 == (5 * k) % 256 &&
           s.left_speed == 30 && s.right_speed == 30 && s.seconds > 0.0;
}

// Polls the block until pred holds (reads are not locked against the
// producer's copy, so one read may mix two cycles).
bool WaitFor(const std::function<bool(const Snapshot&)>& pred, Snapshot* seen, int timeout_ms = 3000) {
    const long long end = NowMs() + timeout_ms;
    do {
        *seen = Read();
        if (pred(*seen)) return true;
        SleepMs(3);
    } while (NowMs() < end);
    return false;
}

class FeederTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(BlockIsGone()) << "a robot block was left over"; }
    void TearDown() override {
        stop_shared_memory();
        EXPECT_TRUE(BlockIsGone());
    }
    // The producer against 127.0.0.1:port.
    bool StartFeeder(ChildProcess& feeder, int port) {
        return feeder.Start({"DromvelFeeder", "127.0.0.1", std::to_string(port)}, {kLoopbackDefault}, true);
    }
};

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    std::string env;
    std::string output;  // the whole output
};

class FeederCommandLineTest : public FeederTest, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(FeederCommandLineTest, EndsWithStatusZeroAndNoBlock) {
    const CommandLineCase& c = GetParam();
    std::vector<std::string> argv = {"DromvelFeeder"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start(argv, {c.env}, true));
    EXPECT_EQ(feeder.Wait(5000), 0);
    EXPECT_EQ(feeder.Output(), c.output);
}

std::string Refused(const std::string& address, const std::string& port) {
    return "Initializing TCP communication with Dromvel sensors server on IP: " + address + " on port " + port +
           ".\n!!! Cannot create socket Dromvel::Connect(), ipAddress=" + address + ", portNo=" + port +
           "\nCannot connect to Dromvel with Dromvel sensors server on IP: " + address + " on port " + port +
           ".\n*** Dromvel tracking aborted!\n";
}

const std::string kTwentyChars = "127.000.000.00000001";
const std::string kNineteenChars = "127.000.000.0000001";  // fits; not a valid address

INSTANTIATE_TEST_SUITE_P(
    Cases, FeederCommandLineTest,
    testing::Values(
        CommandLineCase{"ThreeArguments", {"127.0.0.1", "15020", "x"}, kLoopbackDefault,
                        "argc = 4\nWrong number of arguments."},
        CommandLineCase{"PortWithoutDigitsIsZero", {"127.0.0.1", "abc"}, kLoopbackDefault,
                        "argc = 3\ntype de longueur 80 octets.\n" + Refused("127.0.0.1", "0")},
        CommandLineCase{"AddressTooLong", {kTwentyChars}, kLoopbackDefault,
                        "argc = 2\n" + kTwentyChars +
                            "\n*** The robot address is longer than 19 characters: refused.\n"},
        CommandLineCase{"AddressTooLongWithPort", {kTwentyChars, "15020"}, kLoopbackDefault,
                        "argc = 3\n*** The robot address is longer than 19 characters: refused.\n"},
        CommandLineCase{"PortTooLong", {"127.0.0.1", "00000000000000015020"}, kLoopbackDefault,
                        "argc = 3\n*** The port is longer than 19 characters: refused.\n"},
        CommandLineCase{"DefaultAddressTooLong", {}, "DROMVEL_DEFAULT_IP=" + kTwentyChars,
                        "argc = 1\n*** DROMVEL_DEFAULT_IP is longer than 19 characters: refused.\n"},
        CommandLineCase{"NineteenCharactersFit", {kNineteenChars}, kLoopbackDefault,
                        "argc = 2\n" + kNineteenChars + "\ntype de longueur 80 octets.\n" +
                            Refused(kNineteenChars, "15020")}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

TEST_F(FeederTest, BlockCreationFailingEndsWithOnlyTheLibrarysMessage) {
    // A live block of another size under the robot's name cannot be mapped.
    platform::NamedBlock other;
    ASSERT_EQ(platform::OpenNamedBlock(kDromvelBlockName, 40, true, &other), 0);
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"DromvelFeeder", "127.0.0.1", "1"}, {kLoopbackDefault}, true));
    EXPECT_EQ(feeder.Wait(3000), 0);
    EXPECT_EQ(feeder.Output(),
              "argc = 3\ntype de longueur 80 octets.\n"
              "ERROR!!! int CreateSharedMemory() - Could not map view of file (22).\n");
    platform::CloseNamedBlock(&other);
}

// No argument (address from DROMVEL_DEFAULT_IP) and one argument both use
// the default port 15020.
TEST_F(FeederTest, DefaultPortWithAndWithoutAddressArgument) {
    Simulator robot({"--port", "15020"});
    if (robot.port() != 15020) GTEST_SKIP() << "port 15020 is busy: " << robot.process().Output();
    struct Case {
        std::vector<std::string> argv;
        std::string start;
    };
    const std::string connected =
        "type de longueur 80 octets.\n"
        "Initializing TCP communication with Dromvel sensors server on IP: 127.0.0.1 on port 15020.\n"
        "Connection to Dromvel Ok!, ipAddress=127.0.0.1, portNo=15020\n"
        "Connection Ok!\n"
        "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\n"
        "Left speed has change! LeftSpeed = 30\n"
        "Right speed has change! RightSpeed = 30\n"
        "Checksum Ok\n";
    const Case cases[] = {{{"DromvelFeeder"}, "argc = 1\n" + connected},
                          {{"DromvelFeeder", "127.0.0.1"}, "argc = 2\n127.0.0.1\n" + connected}};
    for (const Case& c : cases) {
        ChildProcess feeder;
        ASSERT_TRUE(feeder.Start(c.argv, {kLoopbackDefault}, true));
        EXPECT_TRUE(feeder.WaitForOutput("Checksum Ok\n", 3000));
        feeder.Signal(SIGTERM);
        EXPECT_EQ(feeder.Wait(3000), 0);
        EXPECT_EQ(feeder.Output().substr(0, c.start.size()), c.start);
    }
}

TEST_F(FeederTest, ConsumerProcessReadsWhatTheRobotSent) {
    Simulator robot({"--verbose"});
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Checksum Ok\n", 3000)) << feeder.Output();
    ASSERT_EQ(init_shared_memory(), 1);

    Snapshot s{};
    ASSERT_TRUE(WaitFor(MatchesSimulatorAnswer, &s)) << "frame " << s.frame << " odometry " << s.odo_left;
    const Snapshot first = s;
    SleepMs(200);
    ASSERT_TRUE(WaitFor(MatchesSimulatorAnswer, &s));
    EXPECT_GT(s.frame, first.frame + 5);
    EXPECT_GT(s.seconds, first.seconds + 0.1);
    EXPECT_NEAR(s.seconds, s.frame * 0.02, 0.02 + s.frame * 0.005) << "cycles of about 20 ms";

    // A consumer's writes last only until the producer's next copy.
    set_dromvel_speed(-40, 25);
    EXPECT_TRUE(WaitFor([](const Snapshot& x) { return x.left_speed == 30 && x.right_speed == 30; }, &s, 500));
    reset_dromvel_connected();
    EXPECT_TRUE(WaitFor([](const Snapshot& x) { return x.connected && x.frame > 0; }, &s, 500));

    // What went over the wire.
    EXPECT_TRUE(robot.process().WaitForOutput("command FF 07 1E 00 1E 00 50 C9 94 left 30 right 30 crc ok\n", 1000));
    EXPECT_EQ(Count(robot.process().Output(), "BAD PACKET"), 0);

    stop_shared_memory();
    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(3000), 0);
    const std::string& out = feeder.Output();
    EXPECT_EQ(out.substr(out.size() - 30), "--> Dromvel tracking stopped.\n");
    EXPECT_EQ(Count(out, "Bad checksum"), 0);
}

TEST_F(FeederTest, FailedExchangesStillPublishNewFramesOfThePreviousSample) {
    Simulator robot({"--bad-checksum-every", "1", "--delay-ms", "150"});
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", 3000));
    ASSERT_EQ(init_shared_memory(), 1);  // before the first copy, which takes 150 ms

    Snapshot s{};
    ASSERT_TRUE(WaitFor([](const Snapshot& x) { return x.connected; }, &s));
    EXPECT_EQ(s.frame, 1);
    EXPECT_GE(s.seconds, 0.15) << "elapsed runs to the end of the first exchange";
    const std::vector<int> no_sample = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 30};
    EXPECT_EQ(Fields(s), no_sample) << "sensor fields 0 until a good packet, speeds 30";

    ASSERT_TRUE(WaitFor([](const Snapshot& x) { return x.connected && x.frame >= 2; }, &s));
    EXPECT_GT(s.seconds, 0.3);
    EXPECT_EQ(Fields(s), no_sample);

    feeder.Signal(SIGINT);
    EXPECT_EQ(feeder.Wait(3000), 0);
    EXPECT_GE(Count(feeder.Output(), "Bad checksum. Nothing done o((\n*** Erreur Update\n"), 2);
    EXPECT_EQ(Count(feeder.Output(), "Checksum Ok"), 0);
}

struct SignalCase {
    const char* name;
    int signal;
    std::vector<std::string> robot;
};

class FeederSignalTest : public FeederTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(FeederSignalTest, EndsCleanlyAndReleasesTheBlock) {
    Simulator robot(GetParam().robot);
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", 3000));
    SleepMs(300);
    const long long asked = NowMs();
    feeder.Signal(GetParam().signal);
    EXPECT_EQ(feeder.Wait(3000), 0);
    EXPECT_LT(NowMs() - asked, 1000) << "a receive waiting for the robot must not hold the stop up";
    const std::string& out = feeder.Output();
    EXPECT_NE(out.find("--> Dromvel tracking stopped.\n"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "!!! "), 0) << out;
    EXPECT_EQ(Count(out, "*** "), 0) << out;
    EXPECT_TRUE(BlockIsGone());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeederSignalTest,
    testing::Values(SignalCase{"Interrupt", SIGINT, {}}, SignalCase{"Terminate", SIGTERM, {}},
                    SignalCase{"InterruptWhileTheRobotIsSilent", SIGINT, {"--silent-after", "3"}},
                    SignalCase{"TerminateDuringASlowAnswer", SIGTERM, {"--delay-ms", "2000"}}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST_F(FeederTest, RobotClosingTheConnectionEndsTrackingOnceKeepingTheLastSample) {
    Simulator robot({"--close-after", "5", "--delay-ms", "60"});
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", 3000));
    ASSERT_EQ(init_shared_memory(), 1);

    EXPECT_EQ(feeder.Wait(3000), 0);
    const std::string& out = feeder.Output();
    const std::string ending =
        "!!! Dromvel::Update() connection closed by the robot (0 of 21 bytes received)\n"
        "*** Dromvel tracking aborted!\n";
    ASSERT_GE(out.size(), ending.size());
    EXPECT_EQ(out.substr(out.size() - ending.size()), ending);
    EXPECT_EQ(Count(out, "!!! "), 1);
    EXPECT_EQ(Count(out, "Checksum Ok\n"), 5);

    // The newest good sample stays for a consumer that still holds the block.
    const Snapshot s = Read();
    EXPECT_EQ(s.odo_left, 150);
    EXPECT_EQ(s.ir_left, 5);
    EXPECT_EQ(s.frame, 5);
}

TEST_F(FeederTest, ViewerShowsTheLiveBlockAndLetsGoOnInterrupt) {
    Simulator robot({});
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Checksum Ok\n", 3000));

    ChildProcess once;
    ASSERT_TRUE(once.Start({"dromvel_viewer", "--once"}, {}, true));
    EXPECT_EQ(once.Wait(3000), 0);
    EXPECT_NE(once.Output().find("connected 1 frame "), std::string::npos) << once.Output();
    EXPECT_NE(once.Output().find(" speedFrontLeft 30 speedRearLeft 0 "), std::string::npos) << once.Output();

    // Without a terminal: a line per new frame, until SIGINT.
    ChildProcess live;
    ASSERT_TRUE(live.Start({"dromvel_viewer"}, {}, true));
    EXPECT_TRUE(live.WaitForOutput("connected 1 frame ", 3000));
    SleepMs(300);
    live.Signal(SIGINT);
    EXPECT_EQ(live.Wait(3000), 0);
    EXPECT_GE(Count(live.Output(), "connected 1 frame "), 2);
    EXPECT_NE(live.Output().find("dromvel_viewer: stopped\n"), std::string::npos);

    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(3000), 0);
}

struct MisbehaviourCase {
    const char* name;
    std::vector<std::string> robot;
    bool some_bad;
};

class FeederMisbehavingRobotTest : public FeederTest, public testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(FeederMisbehavingRobotTest, KeepsTrackingAndStaysAligned) {
    Simulator robot(GetParam().robot);
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", 3000));
    SleepMs(800);
    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(3000), 0);
    const std::string& out = feeder.Output();
    EXPECT_GE(Count(out, "Checksum Ok\n"), 10);
    EXPECT_EQ(Count(out, "!!! "), 0);
    const std::string bad = "Bad checksum. Nothing done o((\n*** Erreur Update\n";
    EXPECT_EQ(Count(out, bad) > 0, GetParam().some_bad) << out;
    // Each bad answer is followed by a good exchange: nothing left over
    // shifts the packets that follow.
    EXPECT_EQ(Count(out, bad + "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\nBad checksum"), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeederMisbehavingRobotTest,
    testing::Values(MisbehaviourCase{"PacketsInPieces", {"--split"}, false},
                    MisbehaviourCase{"GarbageAnswers", {"--garbage-every", "4"}, true},
                    MisbehaviourCase{"BadChecksums", {"--bad-checksum-every", "3"}, true},
                    MisbehaviourCase{"SlowAnswers", {"--delay-ms", "30"}, false}),
    [](const testing::TestParamInfo<MisbehaviourCase>& info) { return std::string(info.param.name); });

}  // namespace
