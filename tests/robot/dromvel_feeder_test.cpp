// DromvelFeeder as a program: its command line and exit statuses, a run
// against the robot simulator read by this (separate) process through
// DromvelMem, stopping by signal, the robot misbehaving, stalling, flooding
// or going away (and coming back, with --reconnect).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/dromvel_block.h"
#include "platform/named_block.h"
#include "robot_library/dromvel_mem.h"
#include "tests/support/block_test_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/output_text.h"

namespace {

using testing_support::ChildProcess;

// Defined at namespace scope, so it is built before the first test and lasts until the program
// ends; the logs test declares one the same way.
BlockTestLock block_lock;  // for the whole program
using testing_support::NowMs;

// The exact and whole output of init_shared_memory when no robot block exists.
const char kMissing[] = "Could not open file mapping object (2).\n";
// Gives the feeder the loopback as its default address, so runs without an address argument stay
// on this machine.
const std::string kLoopbackDefault = "DROMVEL_DEFAULT_IP=127.0.0.1";

std::string Capture(const std::function<void()>& action) {
    // Flushing before the capture keeps earlier buffered output out of it. Flushing after it moves
    // the action's own output in before it is read.
    fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

using testing_support::Count;

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// True when no process holds the robot block any more.
bool BlockIsGone() {
    int attached = 0;
    // Attaching is how the check sees whether a block exists. When it succeeds, this process
    // detaches at once so the check leaves no holder behind. The block counts as gone only with a
    // 0 return and exactly kMissing printed.
    const std::string out = Capture([&] { attached = init_shared_memory(); });
    if (attached != 0) stop_shared_memory();
    return attached == 0 && out == kMissing;
}

// Starts robot_simulator on a port the system picks (--port 0), unless the caller's options begin
// with --port, and reads the port back from its "listening on port N" line. port() stays 0 when
// the start or that line fails, and callers check for that.
class Simulator {
public:
    explicit Simulator(std::vector<std::string> options) {
        std::vector<std::string> argv = {"robot_simulator"};
        if (options.empty() || options[0] != "--port") argv.insert(argv.end(), {"--port", "0"});
        argv.insert(argv.end(), options.begin(), options.end());
        if (!process_.Start(argv, {}, true)) return;
        const std::string key = "listening on port ";
        // Waiting for the newline after the key makes sure the whole number has arrived before
        // stoi reads it.
        if (!process_.WaitForOutput(key, testing_support::kPatientMs) || !process_.WaitForOutput("\n", testing_support::kPatientMs)) return;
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

// One reading of the block through the library's accessors.
struct Snapshot {
    bool connected;
    int frame;
    double seconds;
    int bat, front_left, rear_left, front_right, rear_right, ir_left, ir_right, ir_left2, ir_right2, odo_left,
        odo_right, left_speed, right_speed;
};

std::vector<int> Fields(const Snapshot& s) {
    // The 13 sample fields in a fixed order, so whole samples compare at once. connected, frame
    // and seconds are left out: failed exchanges publish new frames of an unchanged sample.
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
    // k comes from odo_left, which grows by 30 an answer. For example, odo_left 150 gives k = 5;
    // then frame must be 5, bat 180 - (5/100)%60 = 180, ir_left 5, ir_right 250, ir_left2 15 and
    // ir_right2 25. frame == k holds only if no exchange failed, since failed ones publish frames
    // too.
    if (!s.connected || s.odo_left <= 0 || s.odo_left % 30 != 0) return false;
    const int k = s.odo_left / 30;
    return s.frame == k && s.odo_right == 30 * k && s.front_left == 30 && s.front_right == 30 && s.rear_left == 0 &&
           s.rear_right == 0 && s.bat == 180 - (k / 100) % 60 && s.ir_left == k % 256 &&
           s.ir_right == 255 - k % 256 && s.ir_left2 == (3 * k) % 256 && s.ir_right2 == (5 * k) % 256 &&
           s.left_speed == 30 && s.right_speed == 30 && s.seconds > 0.0;
}

// Polls the block until pred holds (reads are not locked against the
// producer's copy, so one read may mix two cycles).
// The time-outs only bound a test that fails: a busy machine may take long.
bool WaitFor(const std::function<bool(const Snapshot&)>& pred, Snapshot* seen, int timeout_ms = 20000) {
    // A do-while, so pred is tried at least once even with a timeout of 0. Readings repeat every 3
    // ms, and the last one stays in *seen for the failure message.
    const long long end = NowMs() + timeout_ms;
    do {
        *seen = Read();
        if (pred(*seen)) return true;
        SleepMs(3);
    } while (NowMs() < end);
    return false;
}

// Each test must start and end with no robot block. TearDown first drops this process's own hold,
// so a block still there means a feeder outlived its test or never let go.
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

// One command line run to its end and compared whole: arguments, environment entry, exit status
// and exact output.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    std::string env;
    int status;
    std::string output;  // the whole output; "{usage}" stands for the usage text
};

// The usage text, as --help prints it.
std::string Usage() {
    // Cached in a static after the first --help that ends with 0. An empty cache means that run
    // failed, and the next call tries again.
    static std::string usage;
    if (usage.empty()) {
        ChildProcess help;
        if (help.Start({"DromvelFeeder", "--help"}, {}, true) && help.Wait(testing_support::kPatientMs) == 0) usage = help.Output();
    }
    return usage;
}

class FeederCommandLineTest : public FeederTest, public testing::WithParamInterface<CommandLineCase> {};

// No run against a robot: each ends by itself, with its status, and leaves
// no block behind.
TEST_P(FeederCommandLineTest, EndsWithItsStatusAndNoBlock) {
    const CommandLineCase& c = GetParam();
    std::vector<std::string> argv = {"DromvelFeeder"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start(argv, {c.env}, true));
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), c.status);
    std::string expected = c.output;
    const size_t at = expected.find("{usage}");
    // Replaces only the first "{usage}", which is 7 characters long.
    if (at != std::string::npos) expected.replace(at, 7, Usage());
    EXPECT_EQ(feeder.Output(), expected);
    // rfind(text, 0) == 0 is a prefix test: the usage text must begin with exactly this line.
    EXPECT_EQ(Usage().rfind("usage: DromvelFeeder [--reconnect] [--stall-timeout SECONDS] [--quiet] [--timestamps] "
                            "[--group NAME] [ADDRESS [PORT]]\n",
                            0),
              0u)
        << Usage();
}

// What a failed connect prints, from the announcement to the abort line, with the address and port
// in each line.
std::string Refused(const std::string& address, const std::string& port) {
    return "Initializing TCP communication with Dromvel sensors server on IP: " + address + " on port " + port +
           ".\n!!! Cannot create socket Dromvel::Connect(), ipAddress=" + address + ", portNo=" + port +
           "\nCannot connect to Dromvel with Dromvel sensors server on IP: " + address + " on port " + port +
           ".\n*** Dromvel tracking aborted!\n";
}

// argc counts the program name, so an address and a port make 3.
std::string BadPort(const std::string& text) {
    return "argc = 3\n*** The port must be a number from 1 to 65535, not \"" + text + "\": refused.\n";
}

// Twenty characters, one more than the longest address accepted.
const std::string kTwentyChars = "127.000.000.00000001";
// Exactly at the limit: the expected output shows it passes the length check and reaches the
// connect attempt.
const std::string kNineteenChars = "127.000.000.0000001";  // fits; not a valid address
// Printed before the block is made, so it appears even when making the block fails.
const std::string kStarting = "type de longueur 80 octets.\n";

// Each case name becomes the test name, so each must be a distinct identifier. The expected
// outputs show that the address is echoed only when it is the sole argument, that "--" ends the
// options so "7" is the port, and that a port over 19 characters is refused for its length even
// when its value would be valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeederCommandLineTest,
    testing::Values(
        CommandLineCase{"Help", {"--help"}, kLoopbackDefault, 0, "{usage}"},
        CommandLineCase{"HelpIsNoAddress", {"127.0.0.1", "--help"}, kLoopbackDefault, 0, "{usage}"},
        CommandLineCase{"UnknownOption", {"--verbose", "127.0.0.1"}, kLoopbackDefault, 1,
                        "*** Unknown option \"--verbose\".\n{usage}"},
        CommandLineCase{"StallTimeoutWithoutSeconds", {"--stall-timeout"}, kLoopbackDefault, 1,
                        "*** --stall-timeout needs a number of seconds.\n{usage}"},
        CommandLineCase{"StallTimeoutNotANumber", {"--stall-timeout", "soon", "127.0.0.1"}, kLoopbackDefault, 1,
                        "*** --stall-timeout takes a number of seconds above 0 and at most 86400, not \"soon\".\n"
                        "{usage}"},
        CommandLineCase{"StallTimeoutZero", {"--stall-timeout=0"}, kLoopbackDefault, 1,
                        "*** --stall-timeout takes a number of seconds above 0 and at most 86400, not \"0\".\n"
                        "{usage}"},
        CommandLineCase{"PortWithoutDigits", {"127.0.0.1", "abc"}, kLoopbackDefault, 1, BadPort("abc")},
        CommandLineCase{"PortZero", {"127.0.0.1", "0"}, kLoopbackDefault, 1, BadPort("0")},
        CommandLineCase{"PortAbove65535", {"127.0.0.1", "99999"}, kLoopbackDefault, 1, BadPort("99999")},
        CommandLineCase{"PortWithASign", {"127.0.0.1", "-15020"}, kLoopbackDefault, 1, BadPort("-15020")},
        CommandLineCase{"ThreeArguments", {"127.0.0.1", "15020", "x"}, kLoopbackDefault, 1,
                        "argc = 4\nWrong number of arguments."},
        CommandLineCase{"AddressTooLong", {kTwentyChars}, kLoopbackDefault, 1,
                        "argc = 2\n" + kTwentyChars +
                            "\n*** The robot address is longer than 19 characters: refused.\n"},
        CommandLineCase{"AddressTooLongWithPort", {kTwentyChars, "15020"}, kLoopbackDefault, 1,
                        "argc = 3\n*** The robot address is longer than 19 characters: refused.\n"},
        CommandLineCase{"PortTooLong", {"127.0.0.1", "00000000000000015020"}, kLoopbackDefault, 1,
                        "argc = 3\n*** The port is longer than 19 characters: refused.\n"},
        CommandLineCase{"DefaultAddressTooLong", {}, "DROMVEL_DEFAULT_IP=" + kTwentyChars, 1,
                        "argc = 1\n*** DROMVEL_DEFAULT_IP is longer than 19 characters: refused.\n"},
        CommandLineCase{"NineteenCharactersFitButConnectNot", {kNineteenChars}, kLoopbackDefault, 1,
                        "argc = 2\n" + kNineteenChars + "\n" + kStarting + Refused(kNineteenChars, "15020")},
        CommandLineCase{"OptionsAroundTheAddress", {"--quiet", kNineteenChars, "--stall-timeout", "0.5", "--", "7"},
                        kLoopbackDefault, 1, "argc = 7\n" + kStarting + Refused(kNineteenChars, "7")}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

TEST_F(FeederTest, BlockCreationFailingEndsWithOnlyTheLibrarysMessage) {
    // A live block of another size under the robot's name cannot be mapped.
    platform::NamedBlock other;
    // This process holds a live 40-byte block under the robot's name, so the feeder's 80-byte map
    // fails. The feeder must print only the library's error and exit 1; port 1 is never tried.
    ASSERT_EQ(platform::OpenNamedBlock(kDromvelBlockName, 40, true, &other), 0);
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"DromvelFeeder", "127.0.0.1", "1"}, {kLoopbackDefault}, true));
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 1);
    EXPECT_EQ(feeder.Output(),
              "argc = 3\ntype de longueur 80 octets.\n"
              "ERROR!!! int CreateSharedMemory() - Could not map view of file (22).\n");
    // This was the last hold, so the name goes and TearDown finds no block.
    platform::CloseNamedBlock(&other);
}

// No argument (address from DROMVEL_DEFAULT_IP) and one argument both use
// the default port 15020.
TEST_F(FeederTest, DefaultPortWithAndWithoutAddressArgument) {
    Simulator robot({"--port", "15020"});
    // Both cases rely on the default port itself, so the test is skipped when the simulator did
    // not report 15020.
    if (robot.port() != 15020) GTEST_SKIP() << "port 15020 is busy: " << robot.process().Output();
    struct Case {
        std::vector<std::string> argv;
        std::string start;
    };
    // The first lines of a good run: the block, the connect, the first 30/30 command and its good
    // answer. Only this prefix of the output is compared.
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
        EXPECT_TRUE(feeder.WaitForOutput("Checksum Ok\n", testing_support::kPatientMs));
        feeder.Signal(SIGTERM);
        EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
        EXPECT_EQ(feeder.Output().substr(0, c.start.size()), c.start);
    }
}

TEST_F(FeederTest, ConsumerProcessReadsWhatTheRobotSent) {
    // --verbose makes the simulator log every command it receives; the log is checked further
    // down.
    Simulator robot({"--verbose"});
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Checksum Ok\n", testing_support::kPatientMs)) << feeder.Output();
    ASSERT_EQ(init_shared_memory(), 1);

    Snapshot s{};
    ASSERT_TRUE(WaitFor(MatchesSimulatorAnswer, &s)) << "frame " << s.frame << " odometry " << s.odo_left;
    const Snapshot first = s;
    // A second match more than 5 frames after the first gives a span long enough to test the time
    // per frame.
    ASSERT_TRUE(WaitFor([&](const Snapshot& x) { return MatchesSimulatorAnswer(x) && x.frame > first.frame + 5; }, &s));
    // Each cycle waits twice for 10 ms, so elapsed seconds grow by at least
    // 20 ms a frame; how much more depends on how busy the machine is.
    EXPECT_GE(s.seconds - first.seconds, (s.frame - first.frame) * 0.02 - 0.001) << "two 10 ms waits a cycle";
    // The bound counts only the f - 1 cycles before frame f: for example, frame 11 must show at
    // least 0.2 s. The 0.001 absorbs rounding.
    EXPECT_GE(s.seconds, (s.frame - 1) * 0.02 - 0.001);

    // A consumer's writes last only until the producer's next copy.
    set_dromvel_speed(-40, 25);
    // The consumer's 40/25 is overwritten by the feeder's own 30/30 on its next copy.
    EXPECT_TRUE(WaitFor([](const Snapshot& x) { return x.left_speed == 30 && x.right_speed == 30; }, &s));
    // The connected flag cleared here comes back with the producer's next copy.
    reset_dromvel_connected();
    EXPECT_TRUE(WaitFor([](const Snapshot& x) { return x.connected && x.frame > 0; }, &s));

    // What went over the wire.
    EXPECT_TRUE(robot.process().WaitForOutput("command FF 07 1E 00 1E 00 50 C9 94 left 30 right 30 crc ok\n", testing_support::kPatientMs));
    // The exact line the simulator logged for the feeder's 30/30 command, with a checksum it
    // accepted; no packet it received was malformed.
    EXPECT_EQ(Count(robot.process().Output(), "BAD PACKET"), 0);

    // Detaching first leaves the feeder as the last holder, so its exit removes the block. Its
    // last 30 bytes must be exactly the stop line.
    stop_shared_memory();
    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
    const std::string& out = feeder.Output();
    EXPECT_EQ(out.substr(out.size() - 30), "--> Dromvel tracking stopped.\n");
    EXPECT_EQ(Count(out, "Bad checksum"), 0);
}

TEST_F(FeederTest, FailedExchangesStillPublishNewFramesOfThePreviousSample) {
    // Every answer fails its checksum and comes 150 ms late, so each cycle takes over 150 ms.
    Simulator robot({"--bad-checksum-every", "1", "--delay-ms", "150"});
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", testing_support::kPatientMs));
    ASSERT_EQ(init_shared_memory(), 1);  // before the first copy, which takes 150 ms

    Snapshot s{};
    ASSERT_TRUE(WaitFor([](const Snapshot& x) { return x.connected; }, &s));
    EXPECT_EQ(s.frame, 1);
    EXPECT_GE(s.seconds, 0.15) << "elapsed runs to the end of the first exchange";
    const std::vector<int> no_sample = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 30};
    EXPECT_EQ(Fields(s), no_sample) << "sensor fields 0 until a good packet, speeds 30";

    ASSERT_TRUE(WaitFor([](const Snapshot& x) { return x.connected && x.frame >= 2; }, &s));
    // Two exchanges of at least 150 ms each put the second frame past 0.3 s.
    EXPECT_GT(s.seconds, 0.3);
    EXPECT_EQ(Fields(s), no_sample);

    feeder.Signal(SIGINT);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
    // Each failed exchange prints the checksum line followed by the update error, and no exchange
    // succeeded.
    EXPECT_GE(Count(feeder.Output(), "Bad checksum. Nothing done o((\n*** Erreur Update\n"), 2);
    EXPECT_EQ(Count(feeder.Output(), "Checksum Ok"), 0);
}

// A signal and the simulator options it meets.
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
    ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", testing_support::kPatientMs));
    // Gives the feeder time to get into its exchanges. With these robot options, the signal then
    // arrives while a receive is still waiting for an answer.
    SleepMs(300);
    // The silent and the slow robot answer later than the test waits, so a
    // receive waiting for the robot must not hold the stop up.
    feeder.Signal(GetParam().signal);
    // A clean stop means exit 0, the stop line, no error lines and no block left.
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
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
                    SignalCase{"TerminateDuringASlowAnswer", SIGTERM, {"--delay-ms", "120000"}}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST_F(FeederTest, RobotClosingTheConnectionEndsTrackingOnceKeepingTheLastSample) {
    // The robot closes after 5 answers, each 60 ms late, so the feeder ends by itself with status
    // 1.
    Simulator robot({"--close-after", "5", "--delay-ms", "60"});
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", testing_support::kPatientMs));
    ASSERT_EQ(init_shared_memory(), 1);

    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 1);
    const std::string& out = feeder.Output();
    const std::string ending =
        "!!! Dromvel::Update() connection closed by the robot (0 of 21 bytes received)\n"
        "*** Dromvel tracking aborted!\n";
    ASSERT_GE(out.size(), ending.size());
    EXPECT_EQ(out.substr(out.size() - ending.size()), ending);
    // Exactly one "!!! " line: the loss ends tracking once.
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
    ASSERT_TRUE(feeder.WaitForOutput("Checksum Ok\n", testing_support::kPatientMs));

    ChildProcess once;
    // --once prints one reading and exits 0; the expected text shows it saw the live, connected
    // block.
    ASSERT_TRUE(once.Start({"dromvel_viewer", "--once"}, {}, true));
    EXPECT_EQ(once.Wait(testing_support::kPatientMs), 0);
    EXPECT_NE(once.Output().find("connected 1 frame "), std::string::npos) << once.Output();
    EXPECT_NE(once.Output().find(" speedFrontLeft 30 speedRearLeft 0 "), std::string::npos) << once.Output();

    // Without a terminal: a line per new frame, until SIGINT.
    ChildProcess live;
    ASSERT_TRUE(live.Start({"dromvel_viewer"}, {}, true));
    EXPECT_TRUE(live.WaitForOutput("connected 1 frame ", testing_support::kPatientMs));
    SleepMs(300);
    live.Signal(SIGINT);
    EXPECT_EQ(live.Wait(testing_support::kPatientMs), 0);
    // Some 300 ms of frames must give at least two lines before SIGINT.
    EXPECT_GE(Count(live.Output(), "connected 1 frame "), 2);
    EXPECT_NE(live.Output().find("dromvel_viewer: stopped\n"), std::string::npos);

    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
}

// A robot misbehaviour and the line a failed exchange prints for it.
struct MisbehaviourCase {
    const char* name;
    std::vector<std::string> robot;
    std::string failure;  // what a failed exchange prints before "*** Erreur Update"; "" when none may fail
};

class FeederMisbehavingRobotTest : public FeederTest, public testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(FeederMisbehavingRobotTest, KeepsTrackingAndStaysAligned) {
    const MisbehaviourCase& c = GetParam();
    Simulator robot(c.robot);
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", testing_support::kPatientMs));
    // 800 ms of tracking, in which at least 10 exchanges must succeed, before SIGTERM.
    SleepMs(800);
    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
    const std::string& out = feeder.Output();
    const std::string failed = "*** Erreur Update\n";
    EXPECT_GE(Count(out, "Checksum Ok\n"), 10);
    // Failed exchanges must appear exactly when the case names a failure line.
    EXPECT_EQ(Count(out, failed) > 0, !c.failure.empty()) << out;
    if (c.failure.empty()) return;
    // Every failed exchange must be preceded by that case's failure line.
    EXPECT_EQ(Count(out, c.failure + failed), Count(out, failed)) << out;
    // rfind(x, 0) == 0 is a prefix test. A failure line starting with "!!! " accounts for every
    // "!!! " line; any other failure allows none.
    EXPECT_EQ(Count(out, "!!! "), c.failure.rfind("!!! ", 0) == 0 ? Count(out, c.failure) : 0) << out;
    // Each failed exchange is followed by a good one: nothing left over
    // shifts the packets that follow (the last one may meet the stop).
    const std::string next_good = failed + "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\nChecksum Ok\n";
    EXPECT_GE(Count(out, next_good), Count(out, failed) - 1) << out;
}

const std::string kBadChecksum = "Bad checksum. Nothing done o((\n";

// With bytes lost, an answer arrives with 20 of its 21 bytes. That must be reported as incomplete,
// and it must not shift the answers after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeederMisbehavingRobotTest,
    testing::Values(MisbehaviourCase{"PacketsInPieces", {"--split"}, ""},
                    MisbehaviourCase{"GarbageAnswers", {"--garbage-every", "4"}, kBadChecksum},
                    MisbehaviourCase{"BadChecksums", {"--bad-checksum-every", "3"}, kBadChecksum},
                    MisbehaviourCase{"SlowAnswers", {"--delay-ms", "30"}, ""},
                    // Behind a serial-to-TCP bridge: late, in pieces, now and then a stray byte.
                    MisbehaviourCase{"LatePiecesWithAStrayByte",
                                     {"--delay-ms", "25", "--split", "--stray-byte-every", "5"}, kBadChecksum},
                    MisbehaviourCase{"LostBytes", {"--lose-byte-every", "10"},
                                     "!!! Dromvel::Update() answer incomplete (20 of 21 bytes received)\n"}),
    [](const testing::TestParamInfo<MisbehaviourCase>& info) { return std::string(info.param.name); });

// A loopback listener whose queue is full: a connection attempt to it
// neither completes nor fails, as with a robot that does not answer.
class Unanswering {
public:
    Unanswering() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 0);
        socklen_t length = sizeof a;
        // The listener was bound to port 0, so getsockname tells which port the system chose.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);  // takes the only place
    }
    ~Unanswering() {
        close(filler_);
        close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// One run of the feeder and how it must end: its exit status, the end of its output, and texts
// that must or must not appear anywhere in that output.
struct EndingCase {
    const char* name;
    std::vector<std::string> robot;    // simulator options; {"unanswering"} or {"nobody"} instead of a simulator
    std::vector<std::string> options;  // the producer's
    int stop_after_ms;                 // SIGINT then; 0: it ends by itself
    int status;
    std::string ending;                // of the output
    std::vector<std::string> present;  // also in the output
    std::vector<std::string> absent;   // never in the output
};

class FeederEndingTest : public FeederTest, public testing::WithParamInterface<EndingCase> {};

TEST_P(FeederEndingTest, EndsAsItShouldAndReleasesTheBlock) {
    const EndingCase& c = GetParam();
    std::unique_ptr<Simulator> robot;
    std::unique_ptr<Unanswering> unanswering;
    int port = 0;
    if (c.robot == std::vector<std::string>{"unanswering"}) {
        unanswering = std::make_unique<Unanswering>();
        port = unanswering->port();
    } else if (c.robot == std::vector<std::string>{"nobody"}) {
        port = testing_support::FreeLoopbackPort();
    } else {
        robot = std::make_unique<Simulator>(c.robot);
        port = robot->port();
    }
    ASSERT_NE(port, 0);
    std::vector<std::string> argv = {"DromvelFeeder"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start(argv, {kLoopbackDefault}, true));
    if (c.stop_after_ms > 0) {
        ASSERT_TRUE(feeder.WaitForOutput("Initializing TCP communication", testing_support::kPatientMs));
        SleepMs(c.stop_after_ms);
        // Checking that the feeder still runs makes sure the signal, not an earlier end, decides
        // the status.
        ASSERT_TRUE(feeder.Running()) << feeder.Output();
        // An unanswered connect would hold the stop up for minutes: the stop
        // must not wait for the robot.
        feeder.Signal(SIGINT);
        EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), c.status);
    } else {
        EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), c.status);
    }
    const std::string& out = feeder.Output();
    ASSERT_GE(out.size(), c.ending.size()) << out;
    EXPECT_EQ(out.substr(out.size() - c.ending.size()), c.ending) << out;
    for (const std::string& text : c.present) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    for (const std::string& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
}

const std::string kStopped = "--> Dromvel tracking stopped.\n";
const std::string kAborted = "*** Dromvel tracking aborted!\n";

// These cases cover several endings. A stall timeout of 0.3 s ends both a silent robot and an
// unanswered connect with status 1. Without it, SIGINT ends an unanswered connect with 0 and no
// error lines. With --reconnect and nobody listening, the retry delay goes from 0.25 to 0.5 s.
// --quiet hides the lines of good exchanges but keeps the errors and the loss.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeederEndingTest,
    testing::Values(
        EndingCase{"SilentRobotStalls", {"--silent-after", "3"}, {"--stall-timeout", "0.3"}, 0, 1,
                   "!!! Dromvel::Update() no byte from the robot for 0.3 s: stalled\n" + kAborted, {"Checksum Ok\n"}, {}},
        EndingCase{"UnansweredConnectStalls", {"unanswering"}, {"--stall-timeout", "0.3"}, 0, 1, kAborted,
                   {"!!! Dromvel::Connect() no answer from the robot for 0.3 s: stalled\n"}, {"Connection Ok!"}},
        EndingCase{"InterruptDuringAnUnansweredConnect", {"unanswering"}, {}, 300, 0, kStopped, {}, {"!!! ", "*** "}},
        EndingCase{"InterruptWhileWaitingToRetry", {"nobody"}, {"--reconnect"}, 900, 0, kStopped,
                   {"*** Dromvel not reachable: trying again in 0.25 s.\n",
                    "*** Dromvel not reachable: trying again in 0.5 s.\n"},
                   {}},
        EndingCase{"QuietLeavesOutTheExchanges", {"--close-after", "5"}, {"--quiet"}, 0, 1,
                   "!!! Dromvel::Update() connection closed by the robot (0 of 21 bytes received)\n" + kAborted,
                   {"Connection Ok!\n"}, {"Dromvel::Update( )", "Checksum Ok", "speed has change"}},
        EndingCase{"QuietKeepsTheErrors", {"--bad-checksum-every", "2"}, {"--quiet"}, 400, 0, kStopped,
                   {kBadChecksum + "*** Erreur Update\n"}, {"Dromvel::Update( )", "Checksum Ok"}}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// --reconnect across a robot that goes away and comes back on the same port:
// the block stays with its last sample while the robot is away, and the
// frame ids go on increasing once it is back.
TEST_F(FeederTest, ReconnectKeepsTheBlockAndGoesOnWithTheFrameIds) {
    // Held in a unique_ptr so that reset can destroy this simulator in the middle of the test.
    auto robot = std::make_unique<Simulator>(std::vector<std::string>{});
    const int port = robot->port();
    ASSERT_NE(port, 0);
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"DromvelFeeder", "--reconnect", "--quiet", "127.0.0.1", std::to_string(port)},
                             {kLoopbackDefault}, true));
    ASSERT_TRUE(feeder.WaitForOutput("Connection Ok!\n", testing_support::kPatientMs));
    ASSERT_EQ(init_shared_memory(), 1);
    Snapshot s{};
    ASSERT_TRUE(WaitFor([](const Snapshot& x) { return x.connected && x.frame >= 10; }, &s));

    robot.reset();  // the robot goes away
    // The first retry after a loss waits 0.25 s.
    ASSERT_TRUE(feeder.WaitForOutput("*** Dromvel link lost: trying again in 0.25 s.\n", testing_support::kPatientMs)) << feeder.Output();
    const Snapshot away = Read();
    // Over 700 ms the feeder keeps running but publishes nothing, so frame and sample stay as they
    // were. By then its next delay, 0.5 s, has been said.
    SleepMs(700);
    const Snapshot still = Read();
    EXPECT_TRUE(feeder.Running());
    EXPECT_EQ(still.frame, away.frame) << "nothing is published while the robot is away";
    EXPECT_EQ(Fields(still), Fields(away)) << "the last sample stays";
    EXPECT_NE(feeder.Output().find("*** Dromvel not reachable: trying again in 0.5 s.\n"), std::string::npos)
        << feeder.Output();

    // A new simulator on the same port. If the port was taken meanwhile, it reports a different
    // one and the test stops.
    Simulator again({"--port", std::to_string(port)});
    ASSERT_EQ(again.port(), port) << again.process().Output();
    ASSERT_TRUE(feeder.WaitForOutput("--> Dromvel tracking resumed after ", testing_support::kPatientMs)) << feeder.Output();
    int newest = away.frame;
    bool fresh = false;
    const long long end = NowMs() + testing_support::kPatientMs;
    // Reads until the frames have gone more than 10 past the last one before the loss and a sample
    // differs from that one. Disconnected readings are skipped, and the frame id must never drop.
    while (NowMs() < end && !(fresh && newest > away.frame + 10)) {
        s = Read();
        if (s.connected) {
            ASSERT_GE(s.frame, newest) << "frame ids never go back";
            newest = s.frame;
            fresh = fresh || Fields(s) != Fields(away);
        }
        SleepMs(3);
    }
    EXPECT_GT(newest, away.frame + 10);
    EXPECT_TRUE(fresh) << "samples of the robot that came back";

    feeder.Signal(SIGINT);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
    const std::string& out = feeder.Output();
    EXPECT_EQ(out.substr(out.size() - kStopped.size()), kStopped);
    // One "Connection Ok!" for the first connect and one for the return.
    EXPECT_EQ(Count(out, "Connection Ok!\n"), 2);
    // The first attempt after a lost connection is said whole, however soon
    // after the last attempt that was said.
    EXPECT_NE(out.find("*** Dromvel link lost: trying again in 0.25 s.\nInitializing TCP communication"),
              std::string::npos)
        << out;
}

// --reconnect with a robot that stays away: the attempts' lines come once,
// then at most once per 10 s, those of one attempt together and followed by
// how many attempts were left unsaid.
TEST_F(FeederTest, AttemptsWhileTheRobotStaysAwayAreSaidOncePerTenSeconds) {
    // No process of the test listens on this port, so every attempt fails.
    const int port = testing_support::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"DromvelFeeder", "--reconnect", "127.0.0.1", std::to_string(port)}, {kLoopbackDefault},
                             true));
    const std::string attempt =
        "Initializing TCP communication with Dromvel sensors server on IP: 127.0.0.1 on port " + std::to_string(port) +
        ".\n";
    // The second attempt that is said is directly followed by the count of unsaid ones. That comes
    // no sooner than 10 s after the first, hence three times the usual patience.
    ASSERT_TRUE(feeder.WaitForOutput(attempt + "    ... and ", 3 * testing_support::kPatientMs)) << feeder.Output();
    // The rest of that attempt's lines.
    const std::string failed = "Cannot connect to Dromvel with Dromvel sensors server";
    // Waits until the second attempt's failure line is out too, so SIGINT does not cut its lines
    // short.
    for (long long end = NowMs() + testing_support::kPatientMs; Count(feeder.Output(), failed) < 2 && NowMs() < end;) {
        SleepMs(10);
    }
    feeder.Signal(SIGINT);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
    const std::string& out = feeder.Output();
    // Exactly two attempts are said in full, with all their lines, however many were made.
    EXPECT_EQ(Count(out, attempt), 2) << out;
    EXPECT_EQ(Count(out, "!!! Cannot create socket Dromvel::Connect()"), 2) << out;
    EXPECT_EQ(Count(out, failed), 2) << out;
    int unsaid = 0, seconds = 0;
    // held_back points just past the attempt line, at the summary; it must report at least one
    // unsaid attempt over at least 10 s.
    const char* held_back = out.c_str() + out.find(attempt + "    ... and ") + attempt.size();
    ASSERT_EQ(sscanf(held_back, "    ... and %d more in the last %d s", &unsaid, &seconds), 2) << out;
    EXPECT_GE(unsaid, 1);
    EXPECT_GE(seconds, 10);
}

// CPU time of a process so far, in milliseconds.
double CpuMs(pid_t pid) {
    // The first number in /proc/<pid>/schedstat is the time the process has spent on a CPU, in
    // nanoseconds. The function returns -1 when the file cannot be read.
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    if (f == nullptr) return -1;
    unsigned long long ns = 0;
    const int n = fscanf(f, "%llu", &ns);
    fclose(f);
    return n == 1 ? ns / 1e6 : -1;
}

TEST_F(FeederTest, FloodingRobotCostsLittleAndSigintStillEndsItAtOnce) {
    // After 5 answers the simulator floods the feeder without end.
    Simulator robot({"--flood-after", "5"});
    ASSERT_NE(robot.port(), 0);
    ChildProcess feeder;
    ASSERT_TRUE(StartFeeder(feeder, robot.port()));
    ASSERT_TRUE(robot.process().WaitForOutput("flooding\n", testing_support::kPatientMs));
    ASSERT_TRUE(feeder.WaitForOutput("Bad checksum", testing_support::kPatientMs)) << feeder.Output();
    const double cpu = CpuMs(feeder.pid());
    const long long start = NowMs();
    SleepMs(1000);
    const double used = CpuMs(feeder.pid()) - cpu;
    const long long wall = NowMs() - start;
    // Checked only after measuring, so a -1 from an unreadable schedstat fails here rather than
    // slipping through the comparison.
    ASSERT_GE(cpu, 0);
    // Under a quarter of wall time: for example, over 1000 ms at most 250 ms of CPU.
    EXPECT_LT(used, wall * 0.25) << "the flood must not pin a core: " << used << " ms of CPU in " << wall << " ms";

    feeder.Signal(SIGINT);  // the flood never ends: only a prompt stop ends the producer
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
    const std::string& out = feeder.Output();
    EXPECT_EQ(out.substr(out.size() - kStopped.size()), kStopped);
    EXPECT_GE(Count(out, kBadChecksum), 20) << "the link went on exchanging";
}

}  // namespace
