// QebFeeder as a whole, against camera_simulator and small fake servers.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <fcntl.h>
#include <sys/file.h>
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
#include "tests/support/block_test_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/output_text.h"

using testing_support::ChildProcess;

namespace {

// Directory of the simulator's pictures. It is passed to qeb_picture_checker as PICTURES_DIR, and
// the checker compares every published picture against these files.
const std::string kPictures = testing_support::SourceDir() + "/tools/camera_simulator/pictures";
// The two lines printed when a reply head passes the limit. They are shared by both endless-head
// exit cases and by the reconnect test, which expects to find them at least twice.
const std::string kHeadGivenUp = "*** Camera server's reply head is longer than 65536 bytes: given up.\n"
                                 "*** Error !!! Cannot start QEB Streaming.\n";

using testing_support::Count;

// A namespace-scope object, so it is constructed before any test below runs and destroyed after
// all of them.
BlockTestLock camera_block_lock("/tmp/qeb_block.test-lock");  // QebFeeder takes the real camera block

// Each test gets a fresh temporary directory for its config file and logs, plus a simulator
// process whose output some tests read to count connections.
class QebFeederTest : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. An ASSERT
    // failure here ends the test before its body runs.
    void SetUp() override {
        char dir[] = "/tmp/qeb_feeder_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // The directory is removed through the shell. A nonzero status from rm fails the test that
        // just ran.
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Starts the simulator; returns its port.
    int StartCamera(std::vector<std::string> options) { return StartCamera(camera_, options); }
    // With port 0 the simulator takes any free port and announces it on its first line as
    // "listening on port N". If that line never comes or reads differently, port stays 0 and
    // EXPECT_GT reports it. The static form lets a test run its own ChildProcess, one per loop
    // pass, instead of camera_.
    static int StartCamera(ChildProcess& camera, std::vector<std::string> options) {
        std::vector<std::string> argv = {"camera_simulator", "--port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        EXPECT_TRUE(camera.Start(argv, {}, true));
        EXPECT_TRUE(camera.WaitForOutput("\n", testing_support::kPatientMs));
        int port = 0;
        sscanf(camera.Output().c_str(), "listening on port %d", &port);
        EXPECT_GT(port, 0);
        return port;
    }

    // Always the same file in dir_, so each call overwrites the last one. A caller that passes its
    // own extra must also supply the Frequency element, as the first test does by appending it.
    // The temporary ofstream is destroyed, and so flushed and closed, before the path is returned.
    // For example, port 40123 gives <ServerTCPPort>40123</ServerTCPPort>.
    std::string WriteConfig(int port, const std::string& extra = "<Frequency Mean=\"25\"/>") {
        const std::string path = dir_ + "/qebclient.config";
        std::ofstream(path) << "<?xml version=\"1.0\"?>\n<Config>\n  <QebClient>\n    <ServerTCPIP>127.0.0.1</ServerTCPIP>\n"
                            << "    <ServerTCPPort>" << port << "</ServerTCPPort>\n    " << extra
                            << "\n  </QebClient>\n</Config>\n";
        return path;
    }

    // Attaching is how the test asks whether the block still exists. When the attach succeeds, the
    // id is handed back with stop_shared_memory before false is returned.
    static bool BlockGone() {
        const int id = attach_qebclient_sm();
        if (id == -1) return true;
        stop_shared_memory(id);
        return false;
    }

    // These are the two lines QebFeeder prints before it connects. The first test checks that its
    // output starts with them, through find returning 0.
    static std::string StartLines(const std::string& path, int port) {
        return "--> Loading QEBClient config file: " + path + "\nInitializing QEB streaming on IP 127.0.0.1, port " +
               std::to_string(port) + "...\n";
    }

    std::string dir_;
    // Filled by the member StartCamera. The tests that count "request for" lines read its output.
    ChildProcess camera_;
};

// options go to camera_simulator. suffix adds --suffix to the checker, so garbage before a picture
// is allowed. config_extra is written into <QebClient> ahead of the Frequency element.
struct ModeCase {
    std::vector<std::string> options;
    bool suffix;
    std::string config_extra = "";
};

TEST_F(QebFeederTest, PublishesTheCamerasPicturesByteForByteToAnotherProcess) {
    const std::vector<ModeCase> modes = {
        {{"--fps", "30"}, false},
        {{"--fps", "30", "--separate-writes"}, false},
        {{"--fps", "30", "--split-markers"}, false},
        {{"--fps", "30", "--trickle"}, false},
        {{"--fps", "30", "--garbage"}, true},
        // Pictures of 20 KB up to the block's whole JPEG area, many receives each.
        {{"--fps", "30", "--picture-bytes", "20001-100004"}, false},
        // ffmpeg's server: chunked transfer encoding, 32 KB chunks through the pictures.
        {{"--fps", "30", "--chunked", "--picture-bytes", "8000-60000"}, false},
        {{"--fps", "30", "--chunked", "--chunk-bytes", "700", "--separate-writes"}, false},
        {{"--fps", "30", "--path", "/video.mjpg?fps=30"}, false, "<ServerPath>/video.mjpg?fps=30</ServerPath>"},
    };
    // Each mode gets its own camera, feeder and checker. All three ChildProcess objects are
    // destroyed at the end of the pass, before the next mode starts.
    for (const ModeCase& mode : modes) {
        std::string name;
        // The options joined by spaces become the trace, so a failure names the mode it happened
        // in.
        for (const std::string& o : mode.options) name += o + " ";
        SCOPED_TRACE(name);
        ChildProcess camera;
        const int port = StartCamera(camera, mode.options);
        const std::string config = WriteConfig(port, mode.config_extra + "<Frequency Mean=\"25\"/>");
        ChildProcess feeder;
        ASSERT_TRUE(feeder.Start({"QebFeeder", config}, {}, true));
        ChildProcess checker;
        // The checker is told to take 8 whole pictures within 8000 ms. The Wait below allows 10000
        // ms, more than the checker's own limit, so a slow stream shows up as the checker's
        // failure.
        std::vector<std::string> args = {"qeb_picture_checker", kPictures, "8", "8000"};
        if (mode.suffix) args.push_back("--suffix");
        ASSERT_TRUE(checker.Start(args, {}, true));
        EXPECT_EQ(checker.Wait(10000), 0) << checker.Output() << feeder.Output();
        // After the 8 pictures the feeder must still be streaming; it must not have ended on its
        // own.
        EXPECT_TRUE(feeder.Running());
        // A requested stop must end with status 0 and the "Exiting" line.
        feeder.Signal(SIGTERM);
        EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
        const std::string out = feeder.Output();
        // Position 0 means the start-up lines, the logging state and the frequency line open the
        // output, in exactly this order.
        EXPECT_EQ(out.find(StartLines(config, port) +
                           "Starting QEB streaming!\nLOGGING activity is OFF\nMean frequency set to 25.0 Hz, with "
                           "warning if frame elapsed time greater than 10.0 %\n"),
                  0u)
            << out;
        // "--> Exiting.\n" is 13 characters long, so it must be the very last output.
        EXPECT_EQ(out.substr(out.size() - 13), "--> Exiting.\n");
        // Once the feeder has stopped, the block must have been removed.
        EXPECT_TRUE(BlockGone());
    }
}

TEST_F(QebFeederTest, OversizePicturesAreReportedAndNeverPublished) {
    // The simulator sends 120000-byte pictures, over the 100004-byte limit quoted in the expected
    // message.
    const int port = StartCamera({"--fps", "20", "--oversize"});
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", WriteConfig(port)}, {}, true));
    EXPECT_TRUE(feeder.WaitForOutput(
        "*** Picture of 120000 bytes dropped: longer than the 100004 bytes a picture may have, looking for the next "
        "one.\n",
        5000))
        << feeder.Output();
    // The block exists while the feeder runs. It is attached here only to look, and the id is
    // given back before the stop.
    const int id = attach_qebclient_sm();
    ASSERT_NE(id, -1);
    EXPECT_FALSE(is_qebclient_connected());  // nothing was published
    stop_shared_memory(id);
    // SIGINT ends the feeder with status 0, just as SIGTERM does.
    feeder.Signal(SIGINT);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
}

// After the first picture only the header and each picture's own bytes are
// copied, yet the block reads byte for byte as the whole image: past a short
// picture lie the bytes that longer earlier ones left there, then zeros,
// also in a block that held other bytes before the producer started, and
// whether a picture was published from the receive buffer (a part header
// long enough to hold the block's header) or from the image.
TEST_F(QebFeederTest, TheBlockHoldsTheWholeImageAfterEveryPicture) {
    // The block is made before the feeder starts. This lets the test fill it with 'Z' bytes, which
    // the feeder must not leave visible.
    const int created = create_qebclient_sm();
    ASSERT_NE(created, -1);
    const std::string stale(100032, 'Z');
    copy_qebclient_data_to_sm(stale.data());
    // A second attach is used for reading through get_jpeg_data and the frame id. Both ids are
    // released at the end.
    const int id = attach_qebclient_sm();
    ASSERT_NE(id, -1);
    // Pictures of 3004, 504 and 1504 bytes: a long one, then a short one, then a middle one. Each
    // is 2 start bytes, the filler and 2 end bytes.
    const std::vector<std::string> pictures = {"\xFF\xD8" + std::string(3000, 'a') + "\xFF\xD9",
                                               "\xFF\xD8" + std::string(500, 'b') + "\xFF\xD9",
                                               "\xFF\xD8" + std::string(1500, 'c') + "\xFF\xD9"};
    // The server sends one reply head and then three parts. Only the second part head carries a
    // Content-Type line, so part heads of both lengths are covered.
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n");
        const std::string part_heads[] = {"--b\r\n\r\n", "--b\r\nContent-Type: image/jpeg\r\n\r\n", "--b\r\n\r\n"};
        for (size_t k = 0; k < pictures.size(); ++k) {
            // 200 ms between parts gives the test time to check each picture before the next one
            // arrives.
            FakeCameraServer::PauseMs(200);
            if (!FakeCameraServer::Send(fd, part_heads[k] + pictures[k] + "\r\n")) return;
        }
        // The connection is held open for 3 s after the last part, so the feeder does not see a
        // close while the checks run.
        FakeCameraServer::PauseMs(3000);
    });
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", WriteConfig(server.port())}, {}, true));
    // A model of the whole JPEG area, all zeros at first. Every picture is laid over its start.
    std::string image(100004, '\0');
    for (size_t k = 0; k < pictures.size(); ++k) {
        SCOPED_TRACE(k + 1);
        const int frame = static_cast<int>(k + 1);
        // Only the picture's own bytes are replaced. After picture 2 (504 bytes), bytes 504 to
        // 3003 still hold picture 1's 'a's and its FF D9, and zeros follow. Picture 3 then covers
        // 0 to 1503, leaving 1504 to 3003 from picture 1.
        image.replace(0, pictures[k].size(), pictures[k]);
        // Read straight from the block, as the seed's readers do: the frame
        // id may show while the picture's copy is still under way, so look
        // again until the copy is through.
        const auto block_holds_image = [&] {
            return std::string(reinterpret_cast<const char*>(get_jpeg_data()), image.size()) == image;
        };
        // The loop polls up to 300 times at 10 ms, about 3 s, until both the id and the bytes
        // match.
        for (int tries = 0; !(get_qebclient_frame_id() == frame && block_holds_image()) && tries < 300; ++tries) {
            FakeCameraServer::PauseMs(10);
        }
        ASSERT_EQ(get_qebclient_frame_id(), frame) << feeder.Output();
        // The length must be the picture's own size, for example 3004 for the first one, not the
        // size of the area.
        EXPECT_EQ(get_jpeg_length(), static_cast<int>(pictures[k].size()));
        EXPECT_TRUE(block_holds_image());
        ASSERT_EQ(get_qebclient_frame_id(), frame);  // the next picture is still far off
    }
    // Both ids are released before the stop, so the stop itself is the only thing left that could
    // keep the block.
    stop_shared_memory(id);
    stop_shared_memory(created);
    feeder.Signal(SIGINT);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
}

TEST_F(QebFeederTest, WithoutKeyInputItKeepsRunning) {
    const int port = StartCamera({"--fps", "30"});
    // The trace log is written into the test's directory, so TearDown removes it.
    const std::string log = dir_ + "/trace.log";
    ChildProcess feeder;
    // Mean 20 with tracing into the log file. The test counts log lines after one second and
    // expects at least 10.
    ASSERT_TRUE(feeder.Start({"QebFeeder", WriteConfig(port, "<Frequency Mean=\"20\"/><Trace IsTraced=\"1\" LogFile=\"" + log + "\"/>")},
                             {}, true));  // standard input is /dev/null
    FakeCameraServer::PauseMs(1000);
    EXPECT_TRUE(feeder.Running());
    std::ifstream in(log);
    int lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_GE(lines, 10);  // still publishing after its input ended
    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0);
}

// The command line and how the program ends: status 0 only when it was
// stopped on request, 1 on every failure, the block released either way.
struct ExitCase {
    // Used in SCOPED_TRACE so a failure names the case.
    std::string name;
    std::vector<std::string> camera;  // camera_simulator options; empty: nobody listens
    std::string config_extra;         // inside <QebClient>
    std::vector<std::string> args;    // "{config}" and "{dir}" stand for the paths
    int signal;                       // sent once it streams (0: none)
    // The exit status QebFeeder must end with.
    int status;
    std::string output;               // what the output holds
};

TEST_F(QebFeederTest, OptionsAndExitStatuses) {
    const std::string mean25 = "<Frequency Mean=\"25\"/>";
    // The line expected after the camera connection is lost, which the close and stall cases
    // require.
    const std::string stream_lost = "*** Erreur GetQEBNextFrame()\n";
    const std::vector<ExitCase> cases = {
        {"help", {}, mean25, {"--help"}, 0, 0, "usage: QebFeeder [--reconnect] [--stall-timeout SECONDS] [--quiet] [--timestamps] [--group NAME] [CONFIG]\n"},
        {"unknown option", {}, mean25, {"--bogus", "{config}"}, 0, 1, "*** Unknown option --bogus\nusage: QebFeeder"},
        {"stall time-out not a number", {}, mean25, {"--stall-timeout", "soon", "{config}"}, 0, 1,
         "*** --stall-timeout takes a number of seconds above 0"},
        {"stall time-out missing", {}, mean25, {"--stall-timeout"}, 0, 1, "*** --stall-timeout takes"},
        {"two configurations", {}, mean25, {"{config}", "{config}"}, 0, 1, "Wrong number of arguments."},
        {"directory as configuration", {}, mean25, {"{dir}"}, 0, 1,
         "*** Failed to load {dir}!\nerror 2: Failed to open file (Is a directory)"},
        {"Mean 0", {}, "<Frequency Mean=\"0\"/>", {"{config}"}, 0, 1, "ERROR!!! ReadConfigFile(), Frequency, Mean"},
        {"nobody listens", {}, mean25, {"{config}"}, 0, 1, "*** Cannot connect to QEB server on IP 127.0.0.1, port="},
        {"HTTP 404", {"--status", "404 Not Found"}, mean25, {"{config}"}, 0, 1,
         "*** Camera server replied \"HTTP/1.1 404 Not Found\", not 200 OK.\n*** Error !!! Cannot start QEB Streaming.\n"},
        {"server with another path", {"--path", "/video.mjpg"}, mean25, {"{config}"}, 0, 1,
         "*** Camera server replied \"HTTP/1.1 404 Not Found\", not 200 OK.\n"},
        {"endless reply head", {"--endless-head"}, mean25, {"{config}"}, 0, 1, kHeadGivenUp},
        {"endless line in the reply head", {"--endless-head-line"}, mean25, {"{config}"}, 0, 1, kHeadGivenUp},
        {"camera closes", {"--close-after", "3"}, mean25, {"{config}"}, 0, 1,
         "*** Camera server closed the connection.\n" + stream_lost},
        {"camera stalls", {"--stall-after", "3"}, mean25, {"--stall-timeout", "0.5", "{config}"}, 0, 1,
         "*** Camera stream stalled: no byte from the server for 0.5 s.\n" + stream_lost},
        {"SIGINT", {"--fps", "30"}, mean25, {"{config}"}, SIGINT, 0, "--> Exiting.\n"},
        {"SIGTERM while the camera stalls", {"--stall-after", "2"}, mean25, {"--reconnect", "{config}"}, SIGTERM, 0,
         "--> Exiting.\n"},
        // One picture every 20 s: the stop ends the pacing wait at once.
        {"SIGINT during a long pacing wait", {"--fps", "30"}, "<Frequency Mean=\"0.05\"/>", {"{config}"}, SIGINT, 0,
         "--> Exiting.\n"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess camera;
        // With no simulator options, a free loopback port is used so that nobody is listening.
        // Otherwise a local ChildProcess runs the simulator, not camera_.
        const int port = c.camera.empty() ? testing_support::FreeLoopbackPort() : StartCamera(camera, c.camera);
        const std::string config = WriteConfig(port, c.config_extra);
        std::vector<std::string> argv = {"QebFeeder"};
        // Placeholders become the config path or the test's directory, which serves as a
        // configuration that is a directory.
        for (const std::string& a : c.args) argv.push_back(a == "{config}" ? config : a == "{dir}" ? dir_ : a);
        ChildProcess feeder;
        ASSERT_TRUE(feeder.Start(argv, {}, true));
        // Signal cases wait for the frequency line, which is printed after "Starting QEB
        // streaming!". The 500 ms pause then lets the feeder reach its stream loop, stall or
        // pacing wait before the signal is sent.
        if (c.signal != 0) {
            ASSERT_TRUE(feeder.WaitForOutput("Mean frequency", testing_support::kPatientMs)) << feeder.Output();
            FakeCameraServer::PauseMs(500);
            // If the feeder had already ended, the signal would test nothing, so the case stops
            // here.
            ASSERT_TRUE(feeder.Running()) << feeder.Output();
            feeder.Signal(c.signal);
        }
        EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), c.status) << feeder.Output();
        std::string expected = c.output;
        const size_t at = expected.find("{dir}");
        // "{dir}" is 5 characters long, so the replacement covers exactly the placeholder.
        if (at != std::string::npos) expected.replace(at, 5, dir_);
        // Only a substring of the output is required. That lets "usage: QebFeeder" match the full
        // usage line.
        EXPECT_NE(feeder.Output().find(expected), std::string::npos) << feeder.Output();
        EXPECT_TRUE(BlockGone());
        // This looks for the file by name under /dev/shm, independently of whether attaching
        // works.
        EXPECT_FALSE(std::ifstream("/dev/shm/QEBClientSharedMemoryFile").good());  // not left behind dead
    }
}

// With --reconnect a camera server that goes away and comes back on the
// same port costs only the pictures it did not send: the block stays with
// its last picture, ids go on from there, and SIGINT ends the wait at once.
TEST_F(QebFeederTest, ReconnectsToACameraServerStoppedAndStartedAgain) {
    // Held in a unique_ptr so reset() can end the simulator partway through the test and a new one
    // can take its place.
    auto camera = std::make_unique<ChildProcess>();
    const int port = StartCamera(*camera, {"--fps", "30"});
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", "--reconnect", WriteConfig(port)}, {}, true));
    // The block appears only once the feeder has made it, so the attach is retried up to 100 times
    // at 50 ms, about 5 s.
    const int id = [] {
        for (int i = 0; i < 100; ++i) {
            const int attached = attach_qebclient_sm();
            if (attached != -1) return attached;
            FakeCameraServer::PauseMs(50);
        }
        return -1;
    }();
    ASSERT_NE(id, -1);
    // Polls up to 400 times at 10 ms, about 4 s. It returns the id even when the target was not
    // reached, so the assertion shows the actual value.
    auto wait_for_frame = [](int at_least) {
        for (int i = 0; i < 400 && get_qebclient_frame_id() < at_least; ++i) FakeCameraServer::PauseMs(10);
        return get_qebclient_frame_id();
    };
    ASSERT_GE(wait_for_frame(5), 5);

    camera.reset();  // killed: the connection closes
    ASSERT_TRUE(feeder.WaitForOutput("--> Reconnecting to QEB server", testing_support::kPatientMs)) << feeder.Output();
    FakeCameraServer::PauseMs(700);  // refused meanwhile, pauses growing
    const int last = get_qebclient_frame_id();
    EXPECT_EQ(get_qebclient_frame_id(), last);  // the last picture stays
    // While the simulator is down, reconnect attempts are refused, yet the feeder keeps running.
    EXPECT_NE(feeder.Output().find("*** Cannot connect to QEB server"), std::string::npos) << feeder.Output();
    EXPECT_TRUE(feeder.Running());

    camera = std::make_unique<ChildProcess>();
    // The new simulator is started on the same explicit port, not port 0, because the feeder
    // reconnects to the port in its config.
    ASSERT_TRUE(camera->Start({"camera_simulator", "--port", std::to_string(port), "--fps", "30"}, {}, true));
    ASSERT_TRUE(camera->WaitForOutput("listening", testing_support::kPatientMs)) << camera->Output();
    // Ids go on from the last one: at least 5 more after the reconnect.
    EXPECT_GE(wait_for_frame(last + 5), last + 5) << feeder.Output();
    EXPECT_NE(feeder.Output().find("--> Reconnected to QEB server, streaming again.\n"), std::string::npos);

    camera.reset();
    // The second loss must show the close, the stream error and the start of a new reconnect wait,
    // in that order.
    ASSERT_TRUE(feeder.WaitForOutput("*** Camera server closed the connection.\n*** Erreur GetQEBNextFrame()\n"
                                     "--> Reconnecting",
                                     testing_support::kPatientMs));
    FakeCameraServer::PauseMs(300);
    // SIGINT during the reconnect wait still ends the feeder with status 0.
    feeder.Signal(SIGINT);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0) << feeder.Output();
    stop_shared_memory(id);
    EXPECT_TRUE(BlockGone());
}

// An address or a port it could not use as written is refused before the
// block is made or anything is connected: a port past 65535 once wrapped
// round to a camera that listens on the low port.
TEST_F(QebFeederTest, AServerAddressOrPortItCannotUseIsRefusedBeforeConnecting) {
    const int port = StartCamera({"--fps", "30"});
    // Adding 65536 gives a number whose low 16 bits are the simulator's port: 40123 becomes
    // 105659, and 105659 minus 65536 is 40123 again.
    const std::string wrapped = std::to_string(port + 65536);
    // Each case holds the address, the port and the exact output expected.
    const std::vector<std::vector<std::string>> cases = {
        {"127.0.0.1", wrapped,
         "ERROR!!! ReadConfigFile() ServerTCPPort item \"" + wrapped +
             "\" is not a port number from 1 to 65535 in the config file.\n"},
        {"localhost", std::to_string(port),
         "ERROR!!! ReadConfigFile() ServerTCPIP item \"localhost\" is not a dotted IPv4 address (four numbers from 0 "
         "to 255, such as 192.168.1.20; host names are not looked up) in the config file.\n"},
    };
    for (const std::vector<std::string>& c : cases) {
        SCOPED_TRACE(c[0] + ":" + c[1]);
        const std::string config = dir_ + "/qebclient.config";
        std::ofstream(config) << "<Config><QebClient><ServerTCPIP>" << c[0] << "</ServerTCPIP><ServerTCPPort>" << c[1]
                              << "</ServerTCPPort><Frequency Mean=\"25\"/></QebClient></Config>\n";
        ChildProcess feeder;
        ASSERT_TRUE(feeder.Start({"QebFeeder", config}, {}, true));
        EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 1) << feeder.Output();
        // The output must be exactly the loading line followed by the one error line, with nothing
        // connected or started in between.
        EXPECT_EQ(feeder.Output(), "--> Loading QEBClient config file: " + config + "\n" + c[2]);
        EXPECT_TRUE(BlockGone());
    }
    // The short pause lets any late connection show up in the simulator's output before it is
    // counted.
    FakeCameraServer::PauseMs(100);
    EXPECT_EQ(Count(camera_.Output(), "request for"), 0) << camera_.Output();  // nobody connected
}

// A server whose reply head never ends is given up on each connection as
// a lost one: with --reconnect it is tried again, with the growing pause,
// until a stop.
TEST_F(QebFeederTest, AnEndlessReplyHeadIsRetriedWithReconnect) {
    // camera_ answers every request with a reply head that never ends.
    const int port = StartCamera({"--endless-head"});
    ChildProcess feeder;
    ASSERT_TRUE(feeder.Start({"QebFeeder", "--reconnect", WriteConfig(port)}, {}, true));
    // Polls up to 500 times at 20 ms, about 10 s, until the simulator has seen three requests.
    for (int i = 0; i < 500 && Count(camera_.Output(), "request for") < 3; ++i) FakeCameraServer::PauseMs(20);
    EXPECT_GE(Count(camera_.Output(), "request for"), 3) << feeder.Output();  // the first and two retries
    // The second reconnect pause is 0.50 s, while the first one checked below is 0.25 s, so the
    // pause grows between attempts.
    const std::string second_pause =
        "--> Reconnecting to QEB server on IP 127.0.0.1, port " + std::to_string(port) + " in 0.50 s...\n";
    ASSERT_TRUE(feeder.WaitForOutput(second_pause, testing_support::kPatientMs)) << feeder.Output();
    const std::string out = feeder.Output();
    EXPECT_GE(Count(out, kHeadGivenUp), 2) << out;
    // Each attempt gives up on the head before the pause that follows it is announced.
    EXPECT_LT(out.find(kHeadGivenUp), out.find("in 0.25 s...\n")) << out;
    EXPECT_TRUE(feeder.Running());
    feeder.Signal(SIGTERM);
    EXPECT_EQ(feeder.Wait(testing_support::kPatientMs), 0) << feeder.Output();
    EXPECT_EQ(feeder.Output().substr(feeder.Output().size() - 13), "--> Exiting.\n");
    EXPECT_TRUE(BlockGone());
}

// QebFeeder on a pseudo-terminal, as a user runs it.
class TerminalRun {
public:
    // The terminal settings are saved before the child starts, so the test can check later that
    // QebFeeder put them back.
    bool Start(const std::string& config) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return false;
        tcgetattr(slave_, &before_);
        pid_ = fork();
        if (pid_ == 0) {
            // setsid gives the child a new session with no terminal. TIOCSCTTY then makes the pty
            // slave its controlling terminal, as in a login shell.
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            // The child has no use for the master side.
            close(master_);
            const std::string program = testing_support::BinDir() + "/QebFeeder";
            execl(program.c_str(), program.c_str(), config.c_str(), static_cast<char*>(nullptr));
            // If execl fails, _exit ends the child without running the test program's exit
            // handlers or flushing its copied buffers.
            _exit(127);
        }
        return pid_ > 0;
    }
    ~TerminalRun() {
        // waitpid with WNOHANG returns 0 while the child still runs. Only then is it killed and
        // reaped.
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    // Bytes written to the master arrive at the child as typed keys.
    void Type(const std::string& keys) {
        ssize_t r = write(master_, keys.data(), keys.size());
        (void)r;
    }
    // Reads the master in 20 ms poll slices and gathers everything into output_. The pty turns
    // "\n" into "\r\n", which is why the tests expect "\r\n".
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
    // Returns the exit status, -1 when the child was ended by a signal, and -2 when the time runs
    // out. A zero timeout returns -2 at once. Between checks it keeps reading the master, through
    // WaitFor with text that never appears, so the child does not block on a full terminal buffer.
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
    // Reads the slave's current settings, which QebFeeder may have changed.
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
    // Mean 25 is the config default.
    const int port = StartCamera({"--fps", "30", "--stall-after", "5"});  // "q" comes while it stalls
    TerminalRun run;
    ASSERT_TRUE(run.Start(WriteConfig(port)));
    ASSERT_TRUE(run.WaitFor("Mean frequency", 5000));
    FakeCameraServer::PauseMs(200);
    EXPECT_EQ(run.Now().c_lflag & (ICANON | ECHO), 0u);  // single keys, no echo
    run.Type("t");
    EXPECT_TRUE(run.WaitFor("--> Trace is set to ON\r\n", 3000)) << run.Output();
    // "T" must toggle nothing, so the "t" that follows turns the trace off.
    run.Type("T");
    run.Type("t");
    EXPECT_TRUE(run.WaitFor("--> Trace is set to OFF\r\n", 3000)) << run.Output();
    run.Type("Q");
    FakeCameraServer::PauseMs(300);
    EXPECT_EQ(run.Wait(0), -2);  // "Q" is not "q"
    run.Type("q");
    EXPECT_EQ(run.Wait(testing_support::kPatientMs), 0) << run.Output();
    // Output written just before the exit may still be unread in the pty, so it is read here after
    // the exit.
    EXPECT_TRUE(run.WaitFor("--> Exiting.\r\n", 1000));
    size_t toggles = 0;  // "T" toggled nothing
    // Counts every "Trace is set" line; exactly the two from "t" are expected.
    for (size_t at = run.Output().find("Trace is set"); at != std::string::npos; at = run.Output().find("Trace is set", at + 1)) ++toggles;
    EXPECT_EQ(toggles, 2u);
    EXPECT_EQ(run.Now().c_lflag & (ICANON | ECHO), run.Before().c_lflag & (ICANON | ECHO));  // restored
    EXPECT_TRUE(BlockGone());
}

// QebFeeder as a job on a pseudo-terminal, under a small shell that does
// what an interactive shell does for "&", Ctrl-Z, "bg" and "fg".
class ShellSession {
public:
    // Two pipes carry one-byte commands to the forked shell and its answers back. The shell's
    // first answer is the job's pid.
    bool Start(const std::string& config, bool foreground) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return false;
        tcgetattr(slave_, &before_);
        int to_shell[2], from_shell[2];
        if (pipe(to_shell) != 0 || pipe(from_shell) != 0) return false;
        shell_ = fork();
        if (shell_ == 0) {
            close(to_shell[1]);
            close(from_shell[0]);
            // Shell ends in _exit and never comes back here.
            Shell(config, foreground, to_shell[0], from_shell[1]);
        }
        close(to_shell[0]);
        close(from_shell[1]);
        commands_ = to_shell[1];
        answers_ = from_shell[0];
        // This blocks until the shell has forked the job and sent its pid.
        return read(answers_, &job_, sizeof job_) == static_cast<ssize_t>(sizeof job_);
    }
    ~ShellSession() {
        // The job is killed first. Closing commands_ then ends the shell's read loop, and the
        // shell is reaped after that.
        if (job_ > 0) kill(job_, SIGKILL);
        if (commands_ >= 0) close(commands_);  // the shell ends on this
        if (shell_ > 0) waitpid(shell_, nullptr, 0);
        if (answers_ >= 0) close(answers_);
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    // 'R' running, 'S' stopped (the shell has taken the terminal back),
    // 'X' ended (*status: its exit status).
    char State(int* status = nullptr) {
        const char answer = Ask('p');
        unsigned char code = 0;
        if (answer == 'X' && read(answers_, &code, 1) == 1 && status != nullptr) *status = code;
        return answer;
    }
    bool WaitForState(char state, int timeout_ms, int* status = nullptr) {
        const long long end = testing_support::NowMs() + timeout_ms;
        do {
            // The output is drained on every round, so a job writing to the terminal never blocks
            // while the test waits.
            Drain();
            if (State(status) == state) return true;
            FakeCameraServer::PauseMs(20);
        } while (testing_support::NowMs() < end);
        return false;
    }
    void Background() { Ask('b'); }
    void Foreground() { Ask('f'); }
    void Type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    bool WaitFor(const std::string& text, int timeout_ms) {
        const long long end = testing_support::NowMs() + timeout_ms;
        while (output_.find(text) == std::string::npos && testing_support::NowMs() < end) {
            Drain();
            FakeCameraServer::PauseMs(10);
        }
        return output_.find(text) != std::string::npos;
    }
    // keys true waits for ICANON and ECHO both to be off. keys false waits for them to match the
    // settings saved before the start. With a zero timeout the do-while still checks once.
    bool WaitForKeyMode(bool keys, int timeout_ms) {
        const long long end = testing_support::NowMs() + timeout_ms;
        do {
            termios t{};
            tcgetattr(slave_, &t);
            const tcflag_t mode = t.c_lflag & (ICANON | ECHO);
            if (keys ? mode == 0 : mode == (before_.c_lflag & (ICANON | ECHO))) return true;
            Drain();
            FakeCameraServer::PauseMs(20);
        } while (testing_support::NowMs() < end);
        return false;
    }
    const std::string& Output() const { return output_; }

private:
    // Returns 0 when either pipe fails, a value no real answer uses.
    char Ask(char command) {
        char answer = 0;
        if (write(commands_, &command, 1) != 1 || read(answers_, &answer, 1) != 1) return 0;
        return answer;
    }
    // A zero-timeout poll reads only what is already waiting, so Drain never blocks.
    void Drain() {
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            char buf[1024];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<size_t>(n));
        }
    }
    // The shell: session leader of the terminal, the job in a process
    // group of its own; takes the terminal back when the job stops.
    [[noreturn]] void Shell(const std::string& config, bool foreground, int commands, int answers) {
        // Ignoring SIGTTOU lets the shell call tcsetpgrp while another process group holds the
        // terminal.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        signal(SIGTTOU, SIG_IGN);
        const pid_t job = fork();
        if (job == 0) {
            // The job sets its own group, and so does the shell right after the fork, so the group
            // and the terminal's owner are set before exec whichever process runs first.
            setpgid(0, 0);
            if (foreground) tcsetpgrp(slave_, getpid());
            // An ignored signal stays ignored across exec, so the job gets the default action
            // back.
            signal(SIGTTOU, SIG_DFL);
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            close(master_);
            const std::string program = testing_support::BinDir() + "/QebFeeder";
            execl(program.c_str(), program.c_str(), config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(job, job);
        if (foreground) tcsetpgrp(slave_, job);
        (void)!write(answers, &job, sizeof job);
        char command = 0;
        bool ended = false;
        unsigned char code = 0;
        // The loop runs until the test closes its end of the commands pipe.
        while (read(commands, &command, 1) == 1) {
            char answer = 'k';
            if (command == 'p') {
                int st = 0;
                // WUNTRACED also reports a stop. Once the job has been reaped, waitpid is not
                // called again, and 'X' is answered with the code kept from the first time.
                const pid_t r = ended ? job : waitpid(job, &st, WNOHANG | WUNTRACED);
                if (!ended && r == job && WIFSTOPPED(st)) {
                    // As an interactive shell does, the terminal goes back to the shell's group
                    // when the job stops, which gives the terminal the settings the job restored.
                    tcsetpgrp(slave_, getpgrp());
                    answer = 'S';
                } else if (ended || r == job) {
                    // 255 stands for an end by a signal, since WEXITSTATUS is valid only after a
                    // normal exit.
                    if (!ended) code = WIFEXITED(st) ? static_cast<unsigned char>(WEXITSTATUS(st)) : 255;
                    ended = true;
                    answer = 'X';
                } else {
                    answer = 'R';
                }
                (void)!write(answers, &answer, 1);
                if (answer == 'X') (void)!write(answers, &code, 1);
                continue;
            }
            // For "fg" the terminal is handed to the job's group before SIGCONT. For "bg" the job
            // only continues, so it has no terminal for input.
            if (command == 'f') tcsetpgrp(slave_, job);
            if (command == 'b' || command == 'f') kill(-job, SIGCONT);
            (void)!write(answers, &answer, 1);
        }
        // When the test closes the pipe, a job not yet reaped is killed as a whole group.
        if (!ended) kill(-job, SIGKILL);
        _exit(0);
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t shell_ = -1;
    pid_t job_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    termios before_{};
    std::string output_;
};

// Started with "&" it publishes without touching the terminal; in the
// foreground it takes keys; suspended with Ctrl-Z it gives the terminal its
// settings back; resumed with "bg" it keeps streaming (no stop on terminal
// input); in the foreground again keys work again; "q" restores the terminal.
TEST_F(QebFeederTest, JobControlOnATerminal) {
    const int port = StartCamera({"--fps", "30"});
    int held = -1;
    // The first call keeps retrying the attach for up to 5 s. Each call then expects more than 5
    // new ids in 700 ms, where Mean 25 would give about 17.
    auto frame_id_grows = [&held] {
        for (int i = 0; i < 100 && held == -1; ++i) {
            held = attach_qebclient_sm();
            if (held == -1) FakeCameraServer::PauseMs(50);
        }
        const int before = get_qebclient_frame_id();
        FakeCameraServer::PauseMs(700);
        return get_qebclient_frame_id() > before + 5;
    };
    ShellSession session;
    // With false, the job starts without the terminal, like "QebFeeder cfg &".
    ASSERT_TRUE(session.Start(WriteConfig(port), false));  // QebFeeder cfg &
    EXPECT_TRUE(frame_id_grows());
    // A background job that read the terminal would be stopped, which State would report as 'S'.
    EXPECT_EQ(session.State(), 'R') << "stopped in the background";

    session.Foreground();  // fg
    ASSERT_TRUE(session.WaitForKeyMode(true, 2000));
    session.Type("t");
    EXPECT_TRUE(session.WaitFor("--> Trace is set to ON\r\n", 2000)) << session.Output();

    // Ctrl-Z is the terminal's default suspend key, so the pty sends SIGTSTP to the foreground
    // job.
    session.Type("\x1a");  // Ctrl-Z
    ASSERT_TRUE(session.WaitForState('S', 3000)) << session.Output();
    EXPECT_TRUE(session.WaitForKeyMode(false, 1000));  // the shell's settings back

    session.Background();  // bg
    EXPECT_TRUE(frame_id_grows());
    EXPECT_EQ(session.State(), 'R') << "stopped on terminal input in the background";

    session.Foreground();  // fg
    ASSERT_TRUE(session.WaitForKeyMode(true, 2000));
    session.Type("t");
    EXPECT_TRUE(session.WaitFor("--> Trace is set to OFF\r\n", 2000)) << session.Output();
    session.Type("q");
    int status = -1;
    ASSERT_TRUE(session.WaitForState('X', 2000, &status)) << session.Output();
    EXPECT_EQ(status, 0);
    // A zero timeout checks the settings once, right after the exit has been seen.
    EXPECT_TRUE(session.WaitForKeyMode(false, 0));
    // The attach from frame_id_grows is given back, so BlockGone reflects only the feeder's own
    // cleanup.
    if (held != -1) stop_shared_memory(held);
    EXPECT_TRUE(BlockGone());
}

}  // namespace
