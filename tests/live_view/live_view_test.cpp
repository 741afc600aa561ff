// live_view against the real programs: its answers with no producer, what
// it serves while the simulators' producers run (checked against what the
// simulators send), its state as producers start, die and come back, bad
// requests, and many picture streams at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/fault_processes.h"
#include "tests/live_view/live_view_client.h"
#include "tools/camera_simulator/simulator_pictures.h"
#include "tools/live_view/http_routes.h"
#include "tools/soak_consumer/simulator_expectations.h"

namespace {

using faults::ChildProcess;
using faults::SleepMs;
using live_view_test::BlockFrameId;
using live_view_test::BlockSession;
using live_view_test::BlockState;
using live_view_test::Get;
using live_view_test::GetStream;
using live_view_test::JsonNumber;
using live_view_test::Reply;
using testing_support::NowMs;

faults::BlockLocks locks;  // for the whole program: the producers use the real block names

const char* const kFieldNames[13] = {"batVoltage",    "speedFrontLeft", "speedRearLeft", "speedFrontRight",
                                     "speedRearRight", "irLeft",        "irRight",       "irLeft2",
                                     "irRight2",      "odometryLeft",   "odometryRight", "leftSpeed",
                                     "rightSpeed"};

const std::vector<std::string>& Pictures() {
    static const std::vector<std::string> pictures = camera_sim::LoadPictures(faults::PicturesDir());
    return pictures;
}

::testing::AssertionResult IsSentPicture(const std::string& jpeg) {
    unsigned long seq = 0;
    std::string why;
    if (soak::PictureIsIntact(Pictures(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                              static_cast<int>(jpeg.size()), &seq, &why)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not a picture the camera sent: " << why;
}

// A robot sample in JSON as DromvelFeeder publishes it from the robot
// simulator's answers (and not the empty one before the first answer).
::testing::AssertionResult IsSentSample(const std::string& json) {
    soak::RobotFields fields{};
    for (int i = 0; i < 13; ++i) fields.values[i] = static_cast<int>(JsonNumber(json, kFieldNames[i], -999999));
    if (!soak::IsSimulatorSample(fields) || soak::AnswerLowByte(fields) < 0) {
        return ::testing::AssertionFailure() << "not a sample the robot sent: " << json;
    }
    if (JsonNumber(json, "frame_id") <= 0 || JsonNumber(json, "session") <= 0) {
        return ::testing::AssertionFailure() << "no frame id or session: " << json;
    }
    return ::testing::AssertionSuccess();
}

// Waits until /status.json shows block in state; returns the last status.
std::string WaitForState(int port, const std::string& block, const std::string& state, int timeout_ms = 8000) {
    const long long end = NowMs() + timeout_ms;
    std::string status;
    do {
        status = Get(port, "/status.json").body;
        if (BlockState(status, block) == state && (state != "live" || BlockFrameId(status, block) > 0)) break;
        SleepMs(50);
    } while (NowMs() < end);
    return status;
}

bool ThreeParts(const std::string& body) { return live_view_test::PictureParts(body).size() >= 3; }
bool ThreeSamples(const std::string& body) { return live_view_test::EventData(body).size() >= 3; }
bool FirstEvent(const std::string& body) { return body.find("\n\n", body.find("event: status")) != std::string::npos; }

// Simulators and producers for a test, ended by their pids at its end.
struct Producers {
    ChildProcess robot_sim, camera_sim, robot, camera;
    int robot_port = 0;
    std::string config;

    bool StartSimulators(const std::vector<std::string>& camera_options = {"--fps", "25"}) {
        robot_port = faults::StartRobotSimulator(robot_sim);
        const int camera_port = faults::StartCameraSimulator(camera_sim, camera_options);
        char dir[] = "/tmp/live_view_test.XXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        config = faults::WriteCameraConfig(dir, camera_port);
        return robot_port > 0 && camera_port > 0;
    }
    bool StartRobot() { return faults::StartDromvelFeeder(robot, robot_port); }
    bool StartCamera() { return faults::StartQebFeeder(camera, config); }
    bool StartAll() { return StartSimulators() && StartRobot() && StartCamera(); }
    bool StartCameraOnly(const std::vector<std::string>& options) { return StartSimulators(options) && StartCamera(); }
};

struct EndpointCase {
    const char* path;
    int status;
    const char* content_type;
};

TEST(LiveView, EveryEndpointAnswersAtOnceWithoutProducers) {
    ChildProcess live_view;
    const int port = live_view_test::StartLiveView(live_view);
    ASSERT_GT(port, 0) << live_view.Output();

    const EndpointCase cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/status.json", 200, "application/json"},
        {"/robot.json", 503, "application/json"},
        {"/camera.jpg", 503, "application/json"},
        {"/camera.mjpg", 503, "application/json"},
    };
    for (const EndpointCase& c : cases) {
        const Reply reply = Get(port, c.path);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.content_type, c.content_type) << c.path;
    }
    const std::string status = Get(port, "/status.json").body;
    EXPECT_EQ(BlockState(status, "robot"), "missing") << status;
    EXPECT_EQ(BlockState(status, "camera"), "missing") << status;
    EXPECT_NE(Get(port, "/").body.find("<title>"), std::string::npos);

    // The event stream opens at once with the blocks' state.
    const Reply events = GetStream(port, "/events", FirstEvent, 3000);
    EXPECT_EQ(events.status, 200);
    EXPECT_EQ(events.content_type, "text/event-stream");
    EXPECT_TRUE(FirstEvent(events.body)) << events.body;
    EXPECT_NE(events.body.find("\"state\":\"missing\""), std::string::npos) << events.body;

    // It waits for the producers, and says so once for each block though it
    // looks for them again and again.
    for (const std::string waiting :
         {"live_view: waiting for the robot block \"DromvelSharedMemoryFile\" to appear (start DromvelFeeder)\n",
          "live_view: waiting for the camera block \"QEBClientSharedMemoryFile\" to appear (start QebFeeder)\n"}) {
        ASSERT_TRUE(live_view.WaitForOutput(waiting, testing_support::kPatientMs)) << live_view.Output();
        const std::string& output = live_view.Output();
        EXPECT_EQ(output.find(waiting, output.find(waiting) + 1), std::string::npos) << output;
    }
}

struct CommandCase {
    std::vector<std::string> argv;
    int status;
    const char* says;
};

TEST(LiveView, CommandLineAndAPortInUse) {
    ChildProcess first;
    const int port = live_view_test::StartLiveView(first);
    ASSERT_GT(port, 0) << first.Output();
    const std::string taken = "127.0.0.1:" + std::to_string(port);

    const CommandCase cases[] = {
        {{"live_view", "--help"}, 0, "default 127.0.0.1:8080"},
        {{"live_view", "--listen"}, 1, "usage: live_view"},
        {{"live_view", "--listen", "8080"}, 1, "usage: live_view"},
        {{"live_view", "--listen", "127.0.0.1:65536"}, 1, "usage: live_view"},
        {{"live_view", "--listen", "::1:8080"}, 1, "usage: live_view"},
        {{"live_view", "--verbose"}, 1, "bad argument \"--verbose\""},
        // A second live_view never shares the port with the first.
        {{"live_view", "--listen", taken}, 1, "cannot listen on"},
    };
    for (const CommandCase& c : cases) {
        ChildProcess program;
        ASSERT_TRUE(program.Start(c.argv, {}, true));
        EXPECT_EQ(program.Wait(testing_support::kPatientMs), c.status) << c.argv.back();
        EXPECT_NE(program.Output().find(c.says), std::string::npos) << program.Output();
    }
    EXPECT_EQ(Get(port, "/status.json").status, 200);
    EXPECT_EQ(faults::StopWithSigint(first), 0);
}

TEST(LiveView, ServesWhatTheProducersPublishAndFollowsTheirLives) {
    ChildProcess live_view;
    const int port = live_view_test::StartLiveView(live_view);
    ASSERT_GT(port, 0) << live_view.Output();
    EXPECT_EQ(BlockState(Get(port, "/status.json").body, "camera"), "missing");

    // Producers started after live_view.
    Producers producers;
    ASSERT_TRUE(producers.StartAll()) << producers.robot.Output() << producers.camera.Output();
    const std::string first_status = WaitForState(port, "camera", "live");
    ASSERT_EQ(BlockState(first_status, "camera"), "live") << first_status;
    ASSERT_EQ(BlockState(WaitForState(port, "robot", "live"), "robot"), "live");

    const Reply picture = Get(port, "/camera.jpg");
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(picture.content_type, "image/jpeg");
    EXPECT_TRUE(IsSentPicture(picture.body));
    EXPECT_GT(std::atoi(picture.frame_id.c_str()), 0);

    // The producer may publish a sample before the robot's first answer.
    Reply robot;
    const long long answered_by = NowMs() + testing_support::kPatientMs;
    do {
        robot = Get(port, "/robot.json");
    } while (JsonNumber(robot.body, "odometryLeft") <= 0 && NowMs() < answered_by);
    EXPECT_EQ(robot.status, 200);
    EXPECT_EQ(robot.content_type, "application/json");
    EXPECT_TRUE(IsSentSample(robot.body));

    // The stream: whole pictures the camera sent, each newer than the last.
    const Reply stream = GetStream(port, "/camera.mjpg", ThreeParts, 5000);
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.content_type, "multipart/x-mixed-replace; boundary=dqframe");
    EXPECT_FALSE(stream.chunked) << "players and plain readers take the parts as they come";
    const std::vector<live_view_test::Part> parts = live_view_test::PictureParts(stream.body);
    ASSERT_GE(parts.size(), 3u);
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(IsSentPicture(parts[i].jpeg)) << "part " << i;
        if (i > 0) {
            EXPECT_GT(parts[i].frame_id, parts[i - 1].frame_id);
        }
    }

    // The events: whole robot samples as the robot sent them, each newer.
    const Reply events = GetStream(port, "/events", ThreeSamples, 5000);
    const std::vector<std::string> samples = live_view_test::EventData(events.body);
    ASSERT_GE(samples.size(), 3u) << events.body;
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_TRUE(IsSentSample(samples[i]));
        if (i > 0) {
            EXPECT_GT(JsonNumber(samples[i], "frame_id"), JsonNumber(samples[i - 1], "frame_id"));
        }
    }

    // The camera producer killed: stopped, and the picture endpoints say so
    // at once while the robot's go on.
    producers.camera.Signal(SIGKILL);
    producers.camera.Wait(testing_support::kPatientMs);
    const std::string stopped = WaitForState(port, "camera", "stopped");
    EXPECT_EQ(BlockState(stopped, "camera"), "stopped") << stopped;
    EXPECT_EQ(BlockState(stopped, "robot"), "live") << stopped;
    EXPECT_EQ(Get(port, "/camera.jpg").status, 503);
    EXPECT_EQ(Get(port, "/camera.mjpg").status, 503);
    EXPECT_EQ(Get(port, "/robot.json").status, 200);

    // Back with a new session.
    ASSERT_TRUE(producers.StartCamera()) << producers.camera.Output();
    const std::string again = WaitForState(port, "camera", "live");
    EXPECT_EQ(BlockState(again, "camera"), "live") << again;
    EXPECT_NE(BlockSession(again, "camera"), BlockSession(first_status, "camera"));
    const Reply later = Get(port, "/camera.jpg");
    EXPECT_EQ(later.status, 200);
    EXPECT_TRUE(IsSentPicture(later.body));

    producers.robot.Signal(SIGKILL);
    producers.robot.Wait(testing_support::kPatientMs);
    const std::string robot_gone = WaitForState(port, "robot", "stopped");
    EXPECT_EQ(BlockState(robot_gone, "robot"), "stopped") << robot_gone;
    EXPECT_EQ(Get(port, "/robot.json").status, 503);

    EXPECT_EQ(faults::StopWithSigint(live_view), 0);
}

struct BadRequest {
    const char* what;
    std::string request;
    int status;
};

// On a loopback address live_view also refuses requests for another host
// name: a page elsewhere could point such a name at 127.0.0.1.
TEST(LiveView, BadRequestsGet4xxAndChangeNothing) {
    ChildProcess live_view;
    const int port = live_view_test::StartLiveView(live_view);
    ASSERT_GT(port, 0) << live_view.Output();
    const std::string before = Get(port, "/status.json").body;
    // What the requests could have changed (ages move on by themselves).
    auto state = [](const std::string& status) {
        return BlockState(status, "robot") + " " + BlockState(status, "camera") + " " +
               std::to_string(JsonNumber(status, "streams"));
    };

    std::string many_headers;
    for (int i = 0; i < 2000; ++i) many_headers += "X-" + std::to_string(i) + ": y\r\n";
    const BadRequest cases[] = {
        {"unknown path", "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"path up", "GET /../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"encoded path up", "GET /%2e%2e/status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"double slash", "GET //status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"NUL in path", "GET /status.json%00.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"dot as any char", "GET /cameraXjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"POST", "POST /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", 405},
        {"DELETE", "DELETE /camera.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
        {"unknown method", "BREW /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"not HTTP: closed without an answer", "hello\r\n\r\n", 0},
        {"long header line", "GET /status.json HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"many headers", "GET /status.json HTTP/1.1\r\n" + many_headers + "\r\n", 431},
        {"long path", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"a name that is not this computer", "GET /camera.jpg HTTP/1.1\r\nHost: camera.example.com\r\n\r\n", 403},
        {"a name that only starts like it", "GET / HTTP/1.1\r\nHost: 127.0.0.1.example.com:80\r\n\r\n", 403},
        {"localhost is this computer", "GET /status.json HTTP/1.1\r\nHost: LocalHost:1\r\n\r\n", 200},
        {"so is ::1", "GET /status.json HTTP/1.1\r\nHost: [::1]:1\r\n\r\n", 200},
        {"ranges of a stream", "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9,20-29\r\n\r\n", 416},
    };
    for (const BadRequest& c : cases) EXPECT_EQ(live_view_test::RawStatus(port, c.request), c.status) << c.what;

    EXPECT_TRUE(live_view.Running());
    EXPECT_EQ(state(Get(port, "/status.json").body), state(before));
    EXPECT_EQ(faults::StopWithSigint(live_view), 0);
}

bool TenParts(const std::string& body) { return live_view_test::PictureParts(body).size() >= 10; }

TEST(LiveView, ManyPictureStreamsAtOnce) {
    ChildProcess live_view;
    const int port = live_view_test::StartLiveView(live_view);
    ASSERT_GT(port, 0) << live_view.Output();
    Producers producers;
    ASSERT_TRUE(producers.StartAll());
    ASSERT_EQ(BlockState(WaitForState(port, "camera", "live"), "camera"), "live");

    // Twenty clients read at once; each must get whole, newer and newer
    // pictures while the short requests still answer.
    constexpr int kClients = 20;
    std::vector<Reply> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { replies[i] = GetStream(port, "/camera.mjpg", TenParts, 15000); });
    }
    EXPECT_EQ(Get(port, "/status.json").status, 200);
    EXPECT_EQ(Get(port, "/camera.jpg").status, 200);
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) {
        const std::vector<live_view_test::Part> parts = live_view_test::PictureParts(replies[i].body);
        ASSERT_GE(parts.size(), 10u) << "client " << i;
        for (size_t p = 0; p < parts.size(); ++p) {
            EXPECT_TRUE(IsSentPicture(parts[p].jpeg)) << "client " << i << " part " << p;
            if (p > 0) {
                EXPECT_GT(parts[p].frame_id, parts[p - 1].frame_id) << "client " << i;
            }
        }
    }

    // Streams beyond the limit are refused at once; those within it go on.
    // (The twenty streams end on their next picture after their clients left.)
    const long long end = NowMs() + testing_support::kPatientMs;
    while (JsonNumber(Get(port, "/status.json").body, "streams") != 0 && NowMs() < end) SleepMs(50);
    std::vector<int> held;
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < live_view::kMaxStreams + 3; ++i) {
        int status = 0;
        held.push_back(live_view_test::OpenRaw(port, "/camera.mjpg", &status));
        accepted += status == 200;
        refused += status == 503;
    }
    EXPECT_EQ(accepted, live_view::kMaxStreams);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(Get(port, "/status.json").status, 200);
    for (int s : held) {
        if (s >= 0) close(s);
    }

    EXPECT_EQ(faults::StopWithSigint(live_view), 0);
}

std::atomic<bool> g_stop_reading{false};
bool StopReading(const std::string&) { return g_stop_reading; }

// A client that stops reading (its buffers full, live_view's send to it
// blocked) is dropped after the send time-out, and the other client gets
// its pictures all that time.
TEST(LiveView, AStalledClientHoldsNobodyUp) {
    ChildProcess live_view;
    const int port = live_view_test::StartLiveView(live_view);
    ASSERT_GT(port, 0) << live_view.Output();
    Producers producers;  // big pictures fill the stalled client's buffers in a few seconds
    ASSERT_TRUE(producers.StartCameraOnly({"--fps", "25", "--picture-bytes", "90000"}));
    ASSERT_EQ(BlockState(WaitForState(port, "camera", "live"), "camera"), "live");

    const int stalled = live_view_test::OpenStalled(port, "/camera.mjpg");
    ASSERT_GE(stalled, 0);
    g_stop_reading = false;
    Reply reader;
    std::thread reading([&] { reader = GetStream(port, "/camera.mjpg", StopReading, 60000); });

    // Both streams run, then the stalled one is dropped.
    bool both = false;
    bool dropped = false;
    const long long end = NowMs() + 40000;
    while (!dropped && NowMs() < end) {
        const long long streams = JsonNumber(Get(port, "/status.json").body, "streams");
        both = both || streams == 2;
        dropped = both && streams == 1;
        SleepMs(100);
    }
    g_stop_reading = true;
    reading.join();
    close(stalled);
    EXPECT_TRUE(both);
    EXPECT_TRUE(dropped) << "the stalled client was never dropped";

    // The send time-out alone (5 s) is 125 pictures at 25 a second.
    const std::vector<live_view_test::Part> parts = live_view_test::PictureParts(reader.body);
    EXPECT_GE(parts.size(), 100u);
    for (size_t p = 1; p < parts.size(); ++p) EXPECT_GT(parts[p].frame_id, parts[p - 1].frame_id);
    EXPECT_EQ(faults::StopWithSigint(live_view), 0);
}

}  // namespace

namespace request_limits {

struct HostCase {
    const char* listen;
    const char* host;
    int status;
};

// Which Host a live_view answers: on a loopback address only names of this
// computer, in any spelling; on any other address IP literals, localhost
// and the names given with --allow-host, so that a web page elsewhere
// cannot have a browser read it through a name it points at this computer.
TEST(LiveViewLimits, HostHeaderTable) {
    const HostCase cases[] = {
        {"0.0.0.0:0", "evil.example", 403},
        {"0.0.0.0:0", "evil.example:8080", 403},
        {"0.0.0.0:0", "127.0.0.1.evil.example", 403},
        {"0.0.0.0:0", "192.0.2.7:8080", 200},
        {"0.0.0.0:0", "[2001:db8::7]:8080", 200},
        {"0.0.0.0:0", "localhost", 200},
        {"0.0.0.0:0", "robot.lan", 200},
        {"0.0.0.0:0", "ROBOT.lan:8080", 200},
        {"0.0.0.0:0", "other.lan", 403},
        {"127.0.0.1:0", "[0:0:0:0:0:0:0:1]:1", 200},
        {"127.0.0.1:0", "[::1]", 200},
        {"127.0.0.1:0", "[::ffff:127.0.0.1]", 200},
        {"127.0.0.1:0", "127.1.2.3", 200},
        {"127.0.0.1:0", "127.0.0.1.evil.example", 403},
        {"127.0.0.1:0", "127.0.0.256", 403},
        {"127.0.0.1:0", "[0:0:0:0:0:0:0:2]", 403},
        {"127.0.0.1:0", "192.0.2.7", 403},
        {"127.0.0.1:0", "robot.lan", 200},
        {"127.0.0.1:0", "evil.example", 403},
    };
    for (const char* listen : {"0.0.0.0:0", "127.0.0.1:0"}) {
        ChildProcess live_view;
        const int port = live_view_test::StartLiveView(live_view, listen, {"--allow-host", "robot.lan"});
        ASSERT_GT(port, 0) << live_view.Output();
        for (const HostCase& c : cases) {
            if (std::string(c.listen) != listen) continue;
            const std::string request = "GET /status.json HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n\r\n";
            EXPECT_EQ(live_view_test::RawStatus(port, request), c.status) << listen << " Host: " << c.host;
        }
        EXPECT_EQ(faults::StopWithSigint(live_view), 0);
    }
}

// A request head far over the limit costs live_view no more than the limit:
// its peak resident memory stays well below the head's size.
TEST(LiveViewLimits, AHugeRequestHeadIsRefusedWithoutGrowingTheProcess) {
    ChildProcess live_view;
    const int port = live_view_test::StartLiveView(live_view);
    ASSERT_GT(port, 0) << live_view.Output();
    ASSERT_EQ(Get(port, "/status.json").status, 200);
    const long long before_kb = live_view_test::ProcessKb(live_view.pid(), "VmRSS");
    ASSERT_GT(before_kb, 0);

    constexpr long long kHeadBytes = 64LL << 20;
    const int s = live_view_test::Connect(port);
    ASSERT_GE(s, 0);
    std::string head = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ";
    send(s, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string piece(64 * 1024, 'a');
    long long sent = 0;
    while (sent < kHeadBytes) {
        const ssize_t n = send(s, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // refused and closed before the end
        sent += n;
    }
    close(s);

    EXPECT_EQ(Get(port, "/status.json").status, 200);
    const long long peak_kb = live_view_test::ProcessKb(live_view.pid(), "VmHWM");
    EXPECT_LT(peak_kb - before_kb, 8 * 1024) << "sent " << sent << " bytes of head";
    EXPECT_EQ(faults::StopWithSigint(live_view), 0);
}

// Sends one byte of a header line on each of sockets every second until
// stop, as a slow client does.
void Dribble(const std::vector<int>& sockets, const std::atomic<bool>& stop) {
    while (!stop) {
        for (int s : sockets) send(s, "a", 1, MSG_NOSIGNAL);
        for (int i = 0; i < 10 && !stop; ++i) SleepMs(100);
    }
}

// A connection whose head never ends, however steadily it dribbles, is
// closed.
TEST(LiveViewLimits, ASlowHeadIsClosed) {
    ChildProcess live_view;
    const int port = live_view_test::StartLiveView(live_view);
    ASSERT_GT(port, 0) << live_view.Output();
    const int s = live_view_test::Connect(port);
    ASSERT_GE(s, 0);
    const std::string start = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    send(s, start.data(), start.size(), MSG_NOSIGNAL);
    std::atomic<bool> stop{false};
    std::thread dribbling(Dribble, std::vector<int>{s}, std::cref(stop));

    bool closed = false;
    const long long end = NowMs() + 30000;
    while (!closed && NowMs() < end) {
        SleepMs(200);
        closed = live_view_test::PeerClosed(s);
    }
    stop = true;
    dribbling.join();
    close(s);
    EXPECT_TRUE(closed) << "a head dribbled for 30 s was never closed";
    EXPECT_EQ(faults::StopWithSigint(live_view), 0);
}

// Many slow clients from one address (more than its share of connections)
// do not keep a request from another address from being answered.
TEST(LiveViewLimits, SlowClientsFromOneAddressStarveNobodyElse) {
    ChildProcess live_view;
    const int port = live_view_test::StartLiveView(live_view);
    ASSERT_GT(port, 0) << live_view.Output();

    std::vector<int> slow;
    const std::string start = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (int i = 0; i < 100; ++i) {
        const int s = live_view_test::Connect(port);
        if (s < 0) continue;
        send(s, start.data(), start.size(), MSG_NOSIGNAL);
        slow.push_back(s);
    }
    std::atomic<bool> stop{false};
    std::thread dribbling(Dribble, std::cref(slow), std::cref(stop));

    const std::string request = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int answered = 0;
    for (int i = 0; i < 3; ++i) answered += live_view_test::RawStatus(port, request, "127.0.0.2") == 200;
    stop = true;
    dribbling.join();
    for (int s : slow) close(s);
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(faults::StopWithSigint(live_view), 0);
}

}  // namespace request_limits
