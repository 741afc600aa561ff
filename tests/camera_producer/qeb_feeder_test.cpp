// QebFeeder as a whole, against camera_simulator and small fake servers.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "tests/camera_producer/fake_camera_server.h"
#include "tests/support/child_process.h"

using testing_support::ChildProcess;

namespace {

const std::string kPictures = testing_support::SourceDir() + "/tools/camera_simulator/pictures";

class QebFeederTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qeb_feeder_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Starts the simulator; returns its port.
    int StartCamera(std::vector<std::string> options) { return StartCamera(camera_, options); }
    static int StartCamera(ChildProcess& camera, std::vector<std::string> options) {
        std::vector<std::string> argv = {"camera_simulator", "--port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        EXPECT_TRUE(camera.Start(argv, {}, true));
        EXPECT_TRUE(camera.WaitForOutput("\n", 5000));
        int port = 0;
        sscanf(camera.Output().c_str(), "listening on port %d", &port);
        EXPECT_GT(port, 0);
        return port;
    }

    std::string WriteConfig(int port, const std::string& extra = "<Frequency Mean=\"25\"/>") {
        const std::string path = dir_ + "/qebclient.config";
        std::ofstream(path) << "<?xml version=\"1.0\"?>\n<Config>\n  <QebClient>\n    <ServerTCPIP>127.0.0.1</ServerTCPIP>\n"
                            << "    <ServerTCPPort>" << port << "</ServerTCPPort>\n    " << extra
                            << "\n  </QebClient>\n</Config>\n";
        return path;
    }

    static bool BlockGone() {
        const int id = attach_qebclient_sm();
        if (id == -1) return true;
        stop_shared_memory(id);
        return false;
    }

    static std::string StartLines(const std::string& path, int port) {
        return "--> Loading QEBClient config file: " + path + "\nInitializing QEB streaming on IP 127.0.0.1, port " +
               std::to_string(port) + "...\n";
    }

    std::string dir_;
    ChildProcess camera_;
};

struct ModeCase {
    std::vector<std::string> options;
    bool suffix;
};

TEST_F(QebFeederTest, PublishesTheCamerasPicturesByteForByteToAnotherProcess) {
    const std::vector<ModeCase> modes = {
        {{"--fps", "30"}, false},
        {{"--fps", "30", "--separate-writes"}, false},
        {{"--fps", "30", "--split-markers"}, false},
        {{"--fps", "30", "--trickle"}, false},
        {{"--fps", "30", "--garbage"}, true},
    };
    for (const ModeCase& mode : modes) {
        SCOPED_TRACE(mode.options.back());
        ChildProcess camera;
        const int port = StartCamera(camera, mode.options);
        const std::string config = WriteConfig(port);
        ChildProcess feeder;
        ASSERT_TRUE(feeder.Start({"QebFeeder", config}, {}, true));
        ChildProcess checker;
        std::vector<std::string> args = {"qeb_picture_checker", kPictures, "8", "8000"};
        if (mode.suffix) args.push_back("--suffix");
        ASSERT_TRUE(checker.Start(args, {}, true));
        EXPECT_EQ(checker.Wait(10000), 0) << checker.Output() << feeder.Output();
        EXPECT_TRUE(feeder.Running());
        feeder.Signal(SIGTERM);
        EXPECT_EQ(feeder.Wait(3000), 0);
        const std::string out = feeder.Output();
        EXPECT_EQ(out.find(StartLines(config, port) +
                           "Starting QEB streaming!\nLOGGING activity is OFF\nMean frequency set to 25.0 Hz, with "
                           "warning if frame elapsed time greater than 10.0 %\n"),
                  0u)
            << out;
        EXPECT_EQ(out.substr(out.size() - 13), "--> Exiting.\n");
        EXPECT_TRUE(BlockGone());
    }
}

TEST_F(QebFeederTest, StopSignalsEndItPromptlyWhileItWaitsForCameraData) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        ChildProcess camera;
        const int port = StartCamera(camera, {"--fps", "30", "--stall-after", "3"});
        ChildProcess feeder;
        ASSERT_TRUE(feeder.Start({"QebFeeder", WriteConfig(port)}, {}, true));
        ASSERT_TRUE(feeder.WaitForOutput("Mean frequency", 5000));
        FakeCameraServer::PauseMs(600);  // three pictures, then the camera stalls mid-picture
        ASSERT_TRUE(feeder.Running());
        const long long asked = testing_support::NowMs();
        feeder.Signal(sig);
        EXPECT_EQ(feeder.Wait(3000), 0);
        EXPECT_LT(testing_support::NowMs() - asked, 1000);
        const std::string out = feeder.Output();
        EXPECT_EQ(out.substr(out.size() - 13), "--> Exiting.\n") << out;
        EXPECT_EQ(out.find("Erreur"), std::string::npos) << out;
        EXPECT_TRUE(BlockGone());
    }
}

TEST_F(QebFeederTest, OversizePicturesAreReportedAndNeverPublished) {
    const int port = StartCamera({"--fps", "20", "--oversize"});
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", WriteConfig(port)}, {}, true));
    EXPECT_TRUE(feeder.WaitForOutput("*** Picture longer than 20000 bytes dropped, looking for the next one.\n", 5000));
    const int id = attach_qebclient_sm();
    ASSERT_NE(id, -1);
    EXPECT_FALSE(is_qebclient_connected());  // nothing was published
    stop_shared_memory(id);
    feeder.Signal(SIGINT);
    EXPECT_EQ(feeder.Wait(3000), 0);
}

TEST_F(QebFeederTest, WithoutKeyInputItKeepsRunning) {
    const int port = StartCamera({"--fps", "30"});
    const std::string log = dir_ + "/trace.log";
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", WriteConfig(port, "<Frequency Mean=\"20\"/><Trace IsTraced=\"1\" LogFile=\"" + log + "\"/>")},
                             {}, true));  // standard input is /dev/null
    FakeCameraServer::PauseMs(1000);
    EXPECT_TRUE(feeder.Running());
    std::ifstream in(log);
    int lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_GE(lines, 10);  // still publishing after its input ended
    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(3000), 0);
}

TEST_F(QebFeederTest, AClosedCameraEndsItWithTheFetchError) {
    const int port = StartCamera({"--fps", "30", "--close-after", "3"});
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", WriteConfig(port)}, {}, true));
    EXPECT_EQ(feeder.Wait(5000), 0);
    const std::string out = feeder.Output();
    const std::string error = "*** Erreur GetQEBNextFrame()\n";
    ASSERT_GE(out.size(), error.size());
    EXPECT_EQ(out.substr(out.size() - error.size()), error) << out;
    EXPECT_EQ(out.find("--> Exiting."), std::string::npos);
    EXPECT_TRUE(BlockGone());
}

TEST_F(QebFeederTest, StartUpFailuresEndWithStatusZero) {
    {
        ChildProcess feeder;
        ASSERT_TRUE(feeder.Start({"QebFeeder", "a", "b"}, {}, true));
        EXPECT_EQ(feeder.Wait(3000), 0);
        EXPECT_EQ(feeder.Output(), "Wrong number of arguments.");
    }
    {
        ChildProcess feeder;  // no argument, no qebclient.config in its directory
        ASSERT_TRUE(feeder.Start({"QebFeeder"}, {}, true, dir_));
        EXPECT_EQ(feeder.Wait(3000), 0);
        EXPECT_EQ(feeder.Output().find("--> Loading QEBClient config file: qebclient.config\n*** Failed to load qebclient.config!\nerror "),
                  0u)
            << feeder.Output();
    }
    {
        ChildProcess feeder;  // a rate the loop could never keep
        ASSERT_TRUE(feeder.Start({"QebFeeder", WriteConfig(1234, "<Frequency Mean=\"0\"/>")}, {}, true));
        EXPECT_EQ(feeder.Wait(3000), 0);
        EXPECT_NE(feeder.Output().find("ERROR!!! "), std::string::npos) << feeder.Output();
        EXPECT_EQ(feeder.Output().find("Initializing"), std::string::npos);
    }
    {
        const int port = testing_support::FreeLoopbackPort();  // nobody listens
        const std::string config = WriteConfig(port);
        ChildProcess feeder;
        ASSERT_TRUE(feeder.Start({"QebFeeder", config}, {}, true));
        EXPECT_EQ(feeder.Wait(3000), 0);
        EXPECT_EQ(feeder.Output(), StartLines(config, port) + "*** Cannot connect to QEB server on IP 127.0.0.1, port=" +
                                       std::to_string(port) + "!\n");
        // Released at once, not left behind as a dead object.
        EXPECT_FALSE(std::ifstream("/dev/shm/QEBClientSharedMemoryFile").good());
    }
    {
        // A server that resets the connection instead of answering.
        FakeCameraServer server([](int fd, const std::string&) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        });
        const std::string config = WriteConfig(server.port());
        ChildProcess feeder;
        ASSERT_TRUE(feeder.Start({"QebFeeder", config}, {}, true));
        EXPECT_EQ(feeder.Wait(3000), 0);
        EXPECT_EQ(feeder.Output(), StartLines(config, server.port()) + "*** Error !!! Cannot start QEB Streaming.\n");
        EXPECT_FALSE(std::ifstream("/dev/shm/QEBClientSharedMemoryFile").good());
    }
}

// QebFeeder on a pseudo-terminal, as a user runs it.
class TerminalRun {
public:
    bool Start(const std::string& config) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return false;
        tcgetattr(slave_, &before_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            close(master_);
            const std::string program = testing_support::BinDir() + "/QebFeeder";
            execl(program.c_str(), program.c_str(), config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid_ > 0;
    }
    ~TerminalRun() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    void Type(const std::string& keys) {
        ssize_t r = write(master_, keys.data(), keys.size());
        (void)r;
    }
    bool WaitFor(const std::string& text, int timeout_ms) {
        const long long end = testing_support::NowMs() + timeout_ms;
        while (testing_support::NowMs() < end) {
            if (output_.find(text) != std::string::npos) return true;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                char buf[1024];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) output_.append(buf, static_cast<size_t>(n));
            }
        }
        return output_.find(text) != std::string::npos;
    }
    int Wait(int timeout_ms) {
        const long long end = testing_support::NowMs() + timeout_ms;
        while (testing_support::NowMs() < end) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            WaitFor("\x01never", 20);
        }
        return -2;
    }
    termios Now() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    const termios& Before() const { return before_; }
    const std::string& Output() const { return output_; }

private:
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    termios before_{};
    std::string output_;
};

TEST_F(QebFeederTest, KeysOnATerminal) {
    const int port = StartCamera({"--fps", "30"});
    TerminalRun run;
    ASSERT_TRUE(run.Start(WriteConfig(port)));
    ASSERT_TRUE(run.WaitFor("Mean frequency", 5000));
    FakeCameraServer::PauseMs(200);
    EXPECT_EQ(run.Now().c_lflag & (ICANON | ECHO), 0u);  // single keys, no echo
    run.Type("t");
    EXPECT_TRUE(run.WaitFor("--> Trace is set to ON\r\n", 3000)) << run.Output();
    run.Type("T");
    run.Type("t");
    EXPECT_TRUE(run.WaitFor("--> Trace is set to OFF\r\n", 3000)) << run.Output();
    run.Type("Q");
    FakeCameraServer::PauseMs(300);
    EXPECT_EQ(run.Wait(0), -2);  // "Q" is not "q"
    run.Type("q");
    EXPECT_EQ(run.Wait(3000), 0) << run.Output();
    EXPECT_TRUE(run.WaitFor("--> Exiting.\r\n", 1000));
    size_t toggles = 0;  // "T" toggled nothing
    for (size_t at = run.Output().find("Trace is set"); at != std::string::npos; at = run.Output().find("Trace is set", at + 1)) ++toggles;
    EXPECT_EQ(toggles, 2u);
    EXPECT_EQ(run.Now().c_lflag & (ICANON | ECHO), run.Before().c_lflag & (ICANON | ECHO));  // restored
    EXPECT_TRUE(BlockGone());
}

// Started in the background of a terminal (a shell's "QebFeeder cfg &"):
// touching the terminal would stop the whole process, so it reads no keys
// and publishes all the same.
TEST_F(QebFeederTest, InTheBackgroundOfATerminalItKeepsPublishing) {
    const int port = StartCamera({"--fps", "30"});
    const std::string config = WriteConfig(port);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int pid_pipe[2];
    ASSERT_EQ(pipe(pid_pipe), 0);
    const pid_t leader = fork();
    if (leader == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        const pid_t feeder = fork();
        if (feeder == 0) {
            setpgid(0, 0);  // a group that is not the terminal's foreground
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            const std::string program = testing_support::BinDir() + "/QebFeeder";
            execl(program.c_str(), program.c_str(), config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ssize_t w = write(pid_pipe[1], &feeder, sizeof feeder);
        (void)w;
        int st = 0;
        waitpid(feeder, &st, WUNTRACED);  // returns also when it is stopped
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 99);
    }
    close(pid_pipe[1]);
    pid_t feeder = -1;
    ASSERT_EQ(read(pid_pipe[0], &feeder, sizeof feeder), static_cast<ssize_t>(sizeof feeder));
    close(pid_pipe[0]);

    // Pictures keep coming into the block.
    bool published = false;
    for (int i = 0; i < 100 && !published; ++i) {
        FakeCameraServer::PauseMs(50);
        const int id = attach_qebclient_sm();
        if (id != -1) {
            published = get_qebclient_frame_id() > 5;
            stop_shared_memory(id);
        }
    }
    EXPECT_TRUE(published);
    EXPECT_EQ(waitpid(leader, nullptr, WNOHANG), 0) << "the producer was stopped";

    kill(feeder, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(leader, &st, 0), leader);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    kill(feeder, SIGKILL);  // in case it was stopped after all
    close(master);
    close(slave);
}

}  // namespace
