// The streaming loop keeps its state once per process, as the producer
// does: ctest runs every test of this file in a process of its own.
#include "camera_producer/streaming_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_producer/producer_state.h"
#include "camera_producer/qeb_client_config.h"
#include "camera_producer/stream_client.h"
#include "tests/camera_producer/fake_camera_server.h"
#include "tests/support/child_process.h"

namespace {

const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";

std::string Picture(int body) { return "\xFF\xD8" + std::string(static_cast<size_t>(body), 'p') + "\xFF\xD9"; }

// Sends a picture every interval_ms until the client goes away, count
// pictures were sent (then closes; -1 = no limit) or 10 s passed.
std::function<void(int, const std::string&)> Camera(int interval_ms, int count, int body = 500) {
    return [=](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(20);
        const long long end = testing_support::NowMs() + 10000;
        for (int sent = 0; count < 0 || sent < count; ++sent) {
            if (testing_support::NowMs() > end) return;
            if (!FakeCameraServer::Send(fd, "--b\r\n\r\n" + Picture(body) + "\r\n")) return;
            FakeCameraServer::PauseMs(interval_ms);
        }
    };
}

struct TraceLine {
    long id;
    double elapsed;
    int length;
};

std::vector<TraceLine> ReadTrace(const std::string& path, std::vector<std::string>* other = nullptr) {
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        TraceLine t{};
        char rest = 0;
        if (sscanf(text.c_str(), "%ld %lf %d%c", &t.id, &t.elapsed, &t.length, &rest) == 3) {
            lines.push_back(t);
        } else if (other) {
            other->push_back(text);
        }
    }
    return lines;
}

class StreamingLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qeb_loop_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        stop_requested = 0;
        stop_signalled = 0;
        QebClientConfig.mean_frequency = 20.0f;
        QebClientConfig.warning_fraction = 0.1f;
        QebClientConfig.is_traced = 0;
        SetLog(dir_ + "/trace.log");
    }
    void TearDown() override {
        if (loop_.joinable()) loop_.join();
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::vector<TraceLine> FirstTwoPictures(int first_after_ms, std::string* out);

    void SetLog(const std::string& path) { snprintf(QebClientConfig.log_file, sizeof QebClientConfig.log_file, "%s", path.c_str()); }

    void Start(FakeCameraServer& server) {
        stream_client = new QebStreamClient();
        ASSERT_TRUE(stream_client->Connect(server.port(), "127.0.0.1"));
        ASSERT_TRUE(stream_client->StartStreaming());
        testing::internal::CaptureStdout();
        done_ = false;
        loop_ = std::thread([this] {
            QEBClientProducerUpdate(nullptr);
            done_ = true;
        });
    }
    // Waits for the loop's end; returns its console output.
    std::string Finish(int timeout_ms = testing_support::kPatientMs) {
        const long long end = testing_support::NowMs() + timeout_ms;
        while (!done_ && testing_support::NowMs() < end) FakeCameraServer::PauseMs(5);
        EXPECT_TRUE(done_) << "the loop did not end";
        if (!done_) {
            stop_requested = 1;
            QebStreamClient::Interrupt();
        }
        loop_.join();
        stream_client->Close();  // lets the camera's script end
        return testing::internal::GetCapturedStdout();
    }

    // A stop signal ends the wait for the camera at once, after the given
    // number of pictures. The stop latch is raised for the life of the
    // process, so each case is a test of its own.
    void ExpectAStopSignalEndsTheWaitAtOnce(int pictures) {
        QebClientConfig.is_traced = 1;
        FakeCameraServer server([pictures](int fd, const std::string&) {
            FakeCameraServer::Send(fd, kReply);
            FakeCameraServer::PauseMs(20);
            for (int i = 0; i < pictures; ++i) FakeCameraServer::Send(fd, "--b\r\n\r\n" + Picture(500) + "\r\n");
            // Then silence for longer than Finish waits: only the stop can end the wait.
            FakeCameraServer::SilentUntilClosed(fd, 2 * testing_support::kPatientMs);
        });
        Start(server);
        FakeCameraServer::PauseMs(200);
        stop_signalled = 1;  // what the stop signal's handler does
        stop_requested = 1;
        QebStreamClient::Interrupt();
        const std::string out = Finish();
        EXPECT_EQ(out, "--> Exiting.\n");
        EXPECT_EQ(ReadTrace(dir_ + "/trace.log").size(), static_cast<size_t>(pictures));
    }

    static void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string dir_;
    std::thread loop_;
    std::atomic<bool> done_{false};
};

TEST_F(StreamingLoopTest, PacesToTheMeanRateWithConsecutiveIdsAndEmptiesTheLogFirst) {
    const std::string log = dir_ + "/trace.log";
    WriteFile(log, "line of an earlier run\n");
    QebClientConfig.is_traced = 1;
    FakeCameraServer server(Camera(5, -1));  // a camera far faster than 20 Hz
    Start(server);
    const long long end = testing_support::NowMs() + testing_support::kPatientMs;
    while (ReadTrace(log).size() < 10 && testing_support::NowMs() < end) FakeCameraServer::PauseMs(20);
    stop_requested = 1;
    const std::string out = Finish();
    ASSERT_GE(out.size(), 13u);
    EXPECT_EQ(out.substr(out.size() - 13), "--> Exiting.\n");

    std::vector<std::string> other;
    const std::vector<TraceLine> lines = ReadTrace(log, &other);
    EXPECT_TRUE(other.empty()) << other.front();
    ASSERT_GE(lines.size(), 10u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].id, static_cast<long>(i + 1));
        EXPECT_EQ(lines[i].length, 504);
    }
    EXPECT_GT(lines[0].elapsed, 0.0);
    // A cycle never ends before the period: the mean spacing is the period,
    // give or take how long the first and last waits for a picture lasted.
    const double spacing = (lines.back().elapsed - lines.front().elapsed) / static_cast<double>(lines.size() - 1);
    EXPECT_GE(spacing, 0.05 - 0.03 / static_cast<double>(lines.size() - 1));
}

TEST_F(StreamingLoopTest, TraceSwitchedOnLaterAppendsAndOffStops) {
    const std::string log = dir_ + "/trace.log";
    WriteFile(log, "kept\n");
    FakeCameraServer server(Camera(5, -1));
    Start(server);
    FakeCameraServer::PauseMs(600);  // about twelve cycles untraced
    QebClientConfig.is_traced = 1;
    const long long end = testing_support::NowMs() + testing_support::kPatientMs;
    while (ReadTrace(log).size() < 3 && testing_support::NowMs() < end) FakeCameraServer::PauseMs(20);
    QebClientConfig.is_traced = 0;
    FakeCameraServer::PauseMs(300);  // the cycle under way when tracing went off may still write its line
    const size_t after_off = ReadTrace(log).size();
    FakeCameraServer::PauseMs(300);
    std::vector<std::string> other;
    const std::vector<TraceLine> lines = ReadTrace(log, &other);
    stop_requested = 1;
    Finish();
    ASSERT_EQ(other, std::vector<std::string>{"kept"});
    EXPECT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.size(), after_off);
    EXPECT_GT(lines.front().id, 3);  // the first cycles ran untraced
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].id, lines[i - 1].id + 1);
}

// The log is opened when tracing goes on and kept open while it stays on;
// one that cannot be opened is skipped with one message per failure streak.
TEST_F(StreamingLoopTest, AnUnopenableLogIsSkippedWithOneMessagePerFailureStreak) {
    const std::string sub = dir_ + "/later";
    const std::string log = sub + "/trace.log";
    SetLog(log);
    QebClientConfig.is_traced = 1;
    FakeCameraServer server(Camera(5, -1));
    Start(server);
    FakeCameraServer::PauseMs(300);  // several cycles without a log
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    FakeCameraServer::PauseMs(300);
    const std::vector<TraceLine> written = ReadTrace(log);
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    FakeCameraServer::PauseMs(200);  // still open: no failure
    QebClientConfig.is_traced = 0;
    FakeCameraServer::PauseMs(200);
    QebClientConfig.is_traced = 1;  // on again: opened again, and now it fails
    FakeCameraServer::PauseMs(300);
    stop_requested = 1;
    const std::string out = Finish();

    EXPECT_GE(written.size(), 3u);  // the loop went on and traced once it could
    const std::string message = "*** Cannot open trace log \"" + log + "\", trace lines are skipped.\n";
    size_t count = 0;
    for (size_t at = out.find(message); at != std::string::npos; at = out.find(message, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << out;  // one for the start, one after tracing went on again
    EXPECT_NE(out.find("--> Exiting.\n"), std::string::npos);
}

TEST_F(StreamingLoopTest, LateCyclesAreReportedWithTheirFrameAndLimit) {
    FakeCameraServer server(Camera(100, -1));  // slower than 20 Hz
    Start(server);
    FakeCameraServer::PauseMs(500);
    stop_requested = 1;
    const std::string out = Finish();
    // The camera's 100 ms between pictures overruns the 55 ms limit; the
    // measured time itself varies with the machine.
    const std::string line = "WARNING!!! QEBCLIENT UPDATE, frame 3, elapsed time = ";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    double elapsed = 0.0;
    char limit[32] = {};
    ASSERT_EQ(sscanf(out.c_str() + at + line.size(), "%lf > LIMIT=%31[0-9.]", &elapsed, limit), 2) << out;
    EXPECT_GT(elapsed, 0.055);
    EXPECT_STREQ(limit, "0.055000");
    const std::string whole = out.substr(at, out.find('\n', at) + 1 - at);
    const std::string tail = " > LIMIT=0.055000\n";
    EXPECT_EQ(whole.substr(whole.size() - tail.size()), tail) << whole;
}

TEST_F(StreamingLoopTest, AFetchFailureEndsTheLoopWithoutTheExitLine) {
    FakeCameraServer server(Camera(5, 3));
    Start(server);
    const std::string out = Finish();
    EXPECT_NE(out.find("*** Erreur GetQEBNextFrame()\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("--> Exiting."), std::string::npos) << out;
}

TEST_F(StreamingLoopTest, AStopBeforeTheFirstCycleFetchesNothing) {
    const std::string log = dir_ + "/trace.log";
    WriteFile(log, "old\n");
    QebClientConfig.is_traced = 1;
    stop_requested = 1;
    FakeCameraServer server(Camera(5, 2));
    Start(server);
    EXPECT_EQ(Finish(), "--> Exiting.\n");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "");  // emptied all the same
}

TEST_F(StreamingLoopTest, AStopWhileWaitingTakesEffectAfterThatFrame) {
    QebClientConfig.is_traced = 1;
    FakeCameraServer server([](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(20);
        FakeCameraServer::Send(fd, Picture(10));
        FakeCameraServer::PauseMs(600);  // the loop now waits for camera data
        FakeCameraServer::Send(fd, Picture(20));
        FakeCameraServer::PauseMs(500);
    });
    Start(server);
    FakeCameraServer::PauseMs(300);
    stop_requested = 1;
    FakeCameraServer::PauseMs(200);
    EXPECT_FALSE(done_);  // still waiting for the frame
    const std::string out = Finish();
    // The frame that came after the stop was still published and paced.
    EXPECT_NE(out.find("WARNING!!! QEBCLIENT UPDATE, frame 2"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find('\n') + 1), "--> Exiting.\n");
    const std::vector<TraceLine> lines = ReadTrace(dir_ + "/trace.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].length, 24);
}

TEST_F(StreamingLoopTest, AnInterruptedWaitForTheFirstPictureEndsTheLoopAsAStop) {
    ExpectAStopSignalEndsTheWaitAtOnce(0);
}

// With a camera slower than the mean rate, the pacing waits for its next picture.
TEST_F(StreamingLoopTest, AnInterruptedWaitForASlowCamerasNextPictureEndsTheLoopAsAStop) {
    ExpectAStopSignalEndsTheWaitAtOnce(1);
}

// A camera about as fast as the mean rate, whose pictures come just after
// each period: the loop wakes on the pictures, publishes every one of them
// at once, and the wait for each counts in the cycle it starts, not twice.
TEST_F(StreamingLoopTest, ACameraAtTheMeanRateIsFollowedWithoutOverruns) {
    QebClientConfig.is_traced = 1;
    // 200 ms period, 300 ms limit: the margins are far wider than a busy
    // machine's scheduling delays.
    QebClientConfig.mean_frequency = 5.0f;
    QebClientConfig.warning_fraction = 0.5f;
    FakeCameraServer server(Camera(204, -1));
    Start(server);
    const std::string log = dir_ + "/trace.log";
    const long long end = testing_support::NowMs() + testing_support::kPatientMs;
    while (ReadTrace(log).size() < 8 && testing_support::NowMs() < end) FakeCameraServer::PauseMs(20);
    stop_requested = 1;
    const std::string out = Finish();
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    const std::vector<TraceLine> lines = ReadTrace(log);
    ASSERT_GE(lines.size(), 8u);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].id, lines[i - 1].id + 1);
}

// The first cycle of a stream and its first picture (5 Hz: 200 ms period,
// 220 ms limit, wide margins for a busy machine): a picture that comes within a period starts the cycle's
// deadlines half a period before it, so that a camera at the mean rate
// stays in the middle between two deadlines, and a second picture right
// behind the first waits for that deadline. A later first picture is an
// overrun of the first cycle, as any late picture is. Returns the trace.
std::vector<TraceLine> StreamingLoopTest::FirstTwoPictures(int first_after_ms, std::string* out) {
    QebClientConfig.is_traced = 1;
    QebClientConfig.mean_frequency = 5.0f;
    // The second picture follows once the first is published: sent at once
    // behind it, both could come in one receive, and only the newer counts.
    std::atomic<bool> first_published{false};
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(first_after_ms);
        FakeCameraServer::Send(fd, "--b\r\n\r\n" + Picture(100) + "\r\n");
        const long long end = testing_support::NowMs() + testing_support::kPatientMs;
        while (!first_published && testing_support::NowMs() < end) FakeCameraServer::PauseMs(1);
        FakeCameraServer::Send(fd, "--b\r\n\r\n" + Picture(200) + "\r\n");
        FakeCameraServer::SilentUntilClosed(fd, testing_support::kPatientMs);
    });
    Start(server);
    const std::string log = dir_ + "/trace.log";
    const long long end = testing_support::NowMs() + testing_support::kPatientMs;
    while (ReadTrace(log).empty() && testing_support::NowMs() < end) FakeCameraServer::PauseMs(1);
    first_published = true;
    while (ReadTrace(log).size() < 2 && testing_support::NowMs() < end) FakeCameraServer::PauseMs(10);
    stop_signalled = 1;  // as SIGINT does: the camera stays silent
    stop_requested = 1;
    QebStreamClient::Interrupt();
    *out = Finish();
    return ReadTrace(dir_ + "/trace.log");
}

TEST_F(StreamingLoopTest, AFirstPictureWithinAPeriodSetsTheDeadlinesHalfAPeriodBeforeIt) {
    std::string out;
    const std::vector<TraceLine> lines = FirstTwoPictures(60, &out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_GE(lines[1].elapsed - lines[0].elapsed, 0.080);  // half a period, less the fetch
}

TEST_F(StreamingLoopTest, AFirstPictureLaterThanAPeriodIsAnOverrun) {
    std::string out;
    const std::vector<TraceLine> lines = FirstTwoPictures(400, &out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_NE(out.find("WARNING!!! QEBCLIENT UPDATE, frame 1,"), std::string::npos) << out;
}

// A "q" while the loop waits for data is seen only at the top of the next
// cycle: if the stream fails first, that failure is what ends the loop.
TEST_F(StreamingLoopTest, AStreamFailureAfterAKeyStopIsStillTheFetchError) {
    FakeCameraServer server([](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(600);  // then closes without a picture
    });
    Start(server);
    FakeCameraServer::PauseMs(200);
    stop_requested = 1;
    EXPECT_EQ(Finish(), "*** Camera server closed the connection.\n*** Erreur GetQEBNextFrame()\n");
}

}  // namespace
