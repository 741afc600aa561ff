// QebFeeder's configuration check (--check-config), its refusal of a wrong
// configuration before it connects, its time stamps, and its limit on a
// message that repeats (pictures too long, sent without end).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/block_test_lock.h"
#include "tests/camera_config/config_messages.h"
#include "tests/support/child_process.h"
#include "tests/support/output_text.h"

using testing_support::ChildProcess;

namespace {

BlockTestLock camera_block_lock("/tmp/qeb_block.test-lock");  // QebFeeder takes the real camera block

using testing_support::Count;

using config_messages::NotAnAddress;
using config_messages::NotAPort;
using config_messages::NotZeroOrOne;

// The QebClient element with these lines in it, one element a line from
// line 4 on.
std::string Config(const std::vector<std::string>& lines) {
    std::string text = "<?xml version=\"1.0\"?>\n<Configuration>\n  <QebClient>\n";
    for (const std::string& line : lines) text += "    " + line + "\n";
    return text + "  </QebClient>\n</Configuration>\n";
}

const std::string kIp = "<ServerTCPIP>127.0.0.1</ServerTCPIP>";
const std::string kPort = "<ServerTCPPort>18080</ServerTCPPort>";
const std::string kMean = "<Frequency Mean=\"25\"/>";

struct CheckCase {
    const char* name;
    std::string text;
    int status;
    std::vector<std::string> said;  // each in the output, in this order
};

class QebFeederLogs : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qeb_feeder_logs_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

    std::string Write(const std::string& text) {
        const std::string path = dir_ + "/qebclient.config";
        std::ofstream(path) << text;
        return path;
    }

    // Runs the program to its end; its status, and its output in *output.
    static int Run(const std::vector<std::string>& argv, std::string* output) {
        ChildProcess p;
        EXPECT_TRUE(p.Start(argv, {}, true));
        const int status = p.Wait(testing_support::kPatientMs);
        *output = p.Output();
        return status;
    }

    std::string dir_;
};

TEST_F(QebFeederLogs, CheckConfigSaysEveryProblemAndTheSettings) {
    const std::vector<CheckCase> cases = {
        {"good file",
         Config({kIp, kPort, "<Trace IsTraced=\"1\" LogFile=\"trace.log\"/>", "<Frequency Mean=\"12.5\" Warning=\"0.25\"/>"}),
         0,
         {"camera server   127.0.0.1, port 18080, stream request path /cameras/1?q=30\n",
          "trace log       on, into trace.log\n", "pictures        12.50 a second (one each 80.0 ms), warning above 25.0 % more\n",
          ": usable.\n"}},
        {"tracing off", Config({kIp, kPort, "<Trace IsTraced=\"0\"/>", kMean}), 0, {"trace log       off\n", ": usable.\n"}},
        {"host name", Config({"<ServerTCPIP>localhost</ServerTCPIP>", kPort, kMean}), 1,
         {NotAnAddress("localhost"), ": 1 problem, not usable.\n"}},
        {"number above 255", Config({"<ServerTCPIP>300.1.2.3</ServerTCPIP>", kPort, kMean}), 1,
         {NotAnAddress("300.1.2.3")}},
        {"port 0", Config({kIp, "<ServerTCPPort>0</ServerTCPPort>", kMean}), 1, {NotAPort("0")}},
        {"port 65536", Config({kIp, "<ServerTCPPort>65536</ServerTCPPort>", kMean}), 1, {NotAPort("65536")}},
        {"port abc", Config({kIp, "<ServerTCPPort>abc</ServerTCPPort>", kMean}), 1, {NotAPort("abc")}},
        {"IsTraced yes", Config({kIp, kPort, "<Trace IsTraced=\"yes\"/>", kMean}), 1, {NotZeroOrOne("yes")}},
        {"IsTraced 2 with a log", Config({kIp, kPort, "<Trace IsTraced=\"2\" LogFile=\"t.log\"/>", kMean}), 1,
         {NotZeroOrOne("2")}},
        {"both address and port wrong: both said",
         Config({"<ServerTCPIP>camera.lab</ServerTCPIP>", "<ServerTCPPort>http</ServerTCPPort>", kMean}), 1,
         {NotAnAddress("camera.lab"), NotAPort("http"), ": 2 problems, not usable.\n"}},
        {"misspelt elements, with their lines",
         Config({"<ServerTCPIp>127.0.0.1</ServerTCPIp>", kPort, "<Frequncy Mean=\"25\"/>"}), 1,
         {"WARNING!!! ReadConfigFile() unknown element <ServerTCPIp> in QebClient at line 4 of the config file is "
          "ignored (ServerTCPIP?).\n",
          "WARNING!!! ReadConfigFile() unknown element <Frequncy> in QebClient at line 6 of the config file is "
          "ignored (Frequency?).\n",
          "ERROR!!! ReadConfigFile() No ServerTCPIP item found in the config file.\n",
          "ERROR!!! ReadConfigFile(), Frequency, Mean attribute not found.\n", ": 2 problems, not usable.\n"}},
        {"misspelt attribute: a warning only",
         Config({kIp, kPort, "<Frequency Mean=\"25\" Warnnig=\"0.5\"/>"}), 0,
         {"WARNING!!! ReadConfigFile() unknown attribute Warnnig of <Frequency> at line 6 of the config file is "
          "ignored (Warning?).\n",
          ": usable.\n"}},
        {"truncated file", Config({kIp, kPort, kMean}).substr(0, 70), 1,
         {"*** Failed to load ", "error 5: Error reading Element value. (line 4, column 19: the end of the file)\n", ": 1 problem, not usable.\n"}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.text);
        std::string output;
        EXPECT_EQ(Run({"QebFeeder", "--check-config", path}, &output), c.status);
        size_t from = 0;
        for (const std::string& s : c.said) {
            const size_t at = output.find(s, from);
            EXPECT_NE(at, std::string::npos) << "missing, in order: " << s << "\nin:\n" << output;
            if (at != std::string::npos) from = at + s.size();
        }
        EXPECT_EQ(output.find("Initializing"), std::string::npos) << output;
    }
}

// A normal start refuses the same file with the same message and status,
// before it connects: a server that listens sees no connection.
TEST_F(QebFeederLogs, NormalStartRefusesBeforeConnecting) {
    int port = 0;
    const int listener = testing_support::ListenLoopback(&port);
    ASSERT_GE(listener, 0);
    const std::string path = Write(Config(
        {kIp, "<ServerTCPPort>" + std::to_string(port) + "</ServerTCPPort>", "<Trace IsTraced=\"yes\"/>", kMean}));
    std::string output;
    EXPECT_EQ(Run({"QebFeeder", path}, &output), 1);
    EXPECT_EQ(output, "--> Loading QEBClient config file: " + path + "\n" + NotZeroOrOne("yes")) << output;
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "QebFeeder connected";
    close(listener);
}

// --timestamps: every line, also a refusal's, starts with the local time.
TEST_F(QebFeederLogs, TimestampsStartEveryLine) {
    const std::string path = Write(Config({"<ServerTCPIP>localhost</ServerTCPIP>", kPort, kMean}));
    std::string output;
    EXPECT_EQ(Run({"QebFeeder", "--timestamps", path}, &output), 1);
    const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)");
    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    EXPECT_EQ(count, 2) << output;  // the loading line and the refusal
    EXPECT_NE(output.find("Loading QEBClient config file"), std::string::npos);
}

// A camera that sends only pictures too long for the block: hundreds of
// them give one line per ten seconds and a count, not a line each.
TEST_F(QebFeederLogs, OversizePicturesAreSaidAtMostOncePerTenSeconds) {
    ChildProcess camera;
    const std::string log = dir_ + "/sent.log";
    ASSERT_TRUE(camera.Start({"camera_simulator", "--port", "0", "--fps", "200", "--oversize", "--log", log}, {}, true));
    ASSERT_TRUE(camera.WaitForOutput("\n", testing_support::kPatientMs));
    int port = 0;
    sscanf(camera.Output().c_str(), "listening on port %d", &port);
    ASSERT_GT(port, 0);
    const std::string path =
        Write(Config({kIp, "<ServerTCPPort>" + std::to_string(port) + "</ServerTCPPort>", kMean}));

    const long long start_ms = testing_support::NowMs();
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", path}, {}, true));
    ASSERT_TRUE(feeder.WaitForOutput("Picture of 120", testing_support::kPatientMs)) << feeder.Output();
    // Until the camera has sent 300 pictures.
    int sent = 0;
    for (long long give_up = testing_support::NowMs() + 4 * testing_support::kPatientMs;
         sent < 300 && testing_support::NowMs() < give_up;) {
        std::ifstream in(log);
        sent = 0;
        for (std::string line; std::getline(in, line);) ++sent;
        if (sent < 300) usleep(100 * 1000);
    }
    ASSERT_GE(sent, 300);
    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0) << feeder.Output();
    const long long seconds = (testing_support::NowMs() - start_ms) / 1000;
    camera.Signal(SIGTERM);
    camera.Wait(testing_support::kPatientMs);

    const std::string& output = feeder.Output();
    const int said = Count(output, "*** Picture of 120000 bytes dropped");
    EXPECT_GE(said, 1) << output;
    // One line, and one more for each ten seconds the run took.
    EXPECT_LE(said, 1 + seconds / 10 + 1) << output;
    if (said > 1) {
        EXPECT_NE(output.find(" more in the last "), std::string::npos) << output;
    }
}

// The trace log moved away (as logrotate does) and SIGHUP: the producer
// opens a new log under the configured name and writes on into that one,
// with the frames after those in the moved log.
TEST_F(QebFeederLogs, SighupReopensTheTraceLog) {
    ChildProcess camera;
    ASSERT_TRUE(camera.Start({"camera_simulator", "--port", "0", "--fps", "50"}, {}, true));
    ASSERT_TRUE(camera.WaitForOutput("\n", testing_support::kPatientMs));
    int port = 0;
    sscanf(camera.Output().c_str(), "listening on port %d", &port);
    ASSERT_GT(port, 0);
    const std::string log = dir_ + "/trace.log";
    const std::string path = Write(Config({kIp, "<ServerTCPPort>" + std::to_string(port) + "</ServerTCPPort>",
                                           "<Trace IsTraced=\"1\" LogFile=\"" + log + "\"/>", kMean}));
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", path}, {}, true));

    // The first frame id of a log's last whole line, once it has lines.
    auto last_frame = [](const std::string& file) {
        std::ifstream in(file);
        long frame = -1;
        for (std::string line; std::getline(in, line);) {
            if (!in.eof()) frame = std::atol(line.c_str());
        }
        return frame;
    };
    auto wait_for_lines = [&](const std::string& file) {
        for (long long give_up = testing_support::NowMs() + testing_support::kPatientMs;
             testing_support::NowMs() < give_up; usleep(20 * 1000)) {
            if (last_frame(file) >= 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_for_lines(log)) << feeder.Output();
    const std::string moved = log + ".1";
    ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
    feeder.Signal(SIGHUP);
    ASSERT_TRUE(wait_for_lines(log)) << feeder.Output();
    EXPECT_TRUE(feeder.Running());
    std::ifstream fresh(log);
    long first_new = -1;
    fresh >> first_new;
    EXPECT_GT(first_new, last_frame(moved));

    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0) << feeder.Output();
    camera.Signal(SIGTERM);
    camera.Wait(testing_support::kPatientMs);
}

}  // namespace
