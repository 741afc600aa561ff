#include "camera_producer/stream_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qeb_frame_block.h"
#include "tests/camera_producer/fake_camera_server.h"
#include "tests/support/child_process.h"

using namespace std::string_literals;

namespace {

const std::string kRequest = "GET /cameras/1?q=30 HTTP/1.1\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n\r\n";
const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";

std::string Picture(int n, int body = 40) {
    return "\xFF\xD8\xFF\xFE\x00\x06pic"s + static_cast<char>('0' + n % 10) + std::string(static_cast<size_t>(body), 'x') +
           "\xFF\x00\xFF\xD9"s;
}
std::string Part(const std::string& picture) { return "--b\r\nContent-Type: image/jpeg\r\n\r\n" + picture + "\r\n"; }

// Lets the server send its next step only once the test has taken the last.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> l(m_);
        ++tokens_;
        cv_.notify_all();
    }
    bool Pass() {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return tokens_ > 0; })) return false;
        --tokens_;
        return true;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int tokens_ = 0;
};

class StreamClientTest : public ::testing::Test {
protected:
    void TearDown() override { client.Close(); }

    std::string Next() {
        const int32_t n = client.GetQEBNextFrame(&area->length);
        if (n < 1) return {};
        EXPECT_EQ(area->length, n);
        return std::string(reinterpret_cast<const char*>(area->data), static_cast<size_t>(n));
    }

    QebStreamClient client;
    std::unique_ptr<QebJpegFrame> area = std::make_unique<QebJpegFrame>();
};

TEST_F(StreamClientTest, SendsTheRequestAndNeverCutsTheReplyRead) {
    std::string request;
    // The 132 bytes read after the request hold a start marker: they must
    // not open a frame that the next bytes would close.
    const std::string reply = kReply + "\xFF\xD8junk"s;
    ASSERT_LT(reply.size(), 132u);
    {
        FakeCameraServer server([&](int fd, const std::string& r) {
            request = r;
            FakeCameraServer::Send(fd, reply + std::string(132 - reply.size(), 'h'));
            FakeCameraServer::PauseMs(50);
            FakeCameraServer::Send(fd, "tail\xFF\xD9"s + Part(Picture(1)));
            FakeCameraServer::PauseMs(100);
        });
        ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
        ASSERT_TRUE(client.StartStreaming());
        EXPECT_EQ(Next(), Picture(1));
    }
    // The request went out whole, without its terminating zero.
    EXPECT_EQ(request, kRequest);
}

// Server write patterns that real cameras use; one picture per step.
struct WriteCase {
    std::string name;
    std::vector<std::vector<std::string>> steps;  // per picture: the writes
    std::vector<std::string> pictures;
};

std::vector<WriteCase> WriteCases() {
    const std::string p1 = Picture(1), p2 = Picture(2, 3000), p3 = Picture(3);
    return {
        {"part in one write", {{Part(p1)}, {Part(p2)}, {Part(p3)}}, {p1, p2, p3}},
        {"headers and picture apart",
         {{"--b\r\nContent-Type: image/jpeg\r\n\r\n", p1, "\r\n"}, {"--b\r\n\r\n", p2}, {"\r\n--b\r\n\r\n", p3}},
         {p1, p2, p3}},
        {"markers split across writes",
         {{"--b\r\n\r\n\xFF"s, "\xD8"s + p1.substr(2, p1.size() - 3), "\xD9\r\n"s},
          {"--b\r\n\r\n\xFF"s, "\xD8"s + p2.substr(2)},
          {"--b\r\n\r\n"s + p3.substr(0, p3.size() - 1), "\xD9"s}},
         {p1, p2, p3}},
        {"garbage between parts", {{"\xFF\x00\xFF"s, Part(p1) + "\xFF\xD9\xFF"s}, {"\xFF"s + Part(p2)}, {Part(p3)}},
         {p1, p2, p3}},
    };
}

TEST_F(StreamClientTest, CutsPicturesWhateverTheServersWritePattern) {
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(c.name);
        Gate gate;
        FakeCameraServer server([&](int fd, const std::string&) {
            FakeCameraServer::Send(fd, kReply);
            for (const auto& step : c.steps) {
                if (!gate.Pass()) return;
                for (const std::string& w : step) {
                    FakeCameraServer::Send(fd, w);
                    FakeCameraServer::PauseMs(5);
                }
            }
            gate.Pass();
        });
        ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
        ASSERT_TRUE(client.StartStreaming());
        for (const std::string& expected : c.pictures) {
            gate.Open();
            EXPECT_EQ(Next(), expected);
        }
        gate.Open();
        client.Close();
    }
}

TEST_F(StreamClientTest, DeliversTheNewestWaitingPictureAndKeepsAPartialOne) {
    Gate gate;
    const std::string p6 = Picture(6), p7 = Picture(7, 2500);
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(20);
        // A camera faster than its reader: five pictures wait at once.
        std::string backlog;
        for (int i = 1; i <= 5; ++i) backlog += Part(Picture(i, 1500));
        FakeCameraServer::Send(fd, backlog);
        if (!gate.Pass()) return;
        FakeCameraServer::Send(fd, Part(p6) + "--b\r\n\r\n" + p7.substr(0, 1000));
        if (!gate.Pass()) return;
        FakeCameraServer::Send(fd, p7.substr(1000) + "\r\n");
        gate.Pass();
    });
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
    ASSERT_TRUE(client.StartStreaming());
    FakeCameraServer::PauseMs(200);  // let the backlog arrive
    EXPECT_EQ(Next(), Picture(5, 1500));
    gate.Open();
    FakeCameraServer::PauseMs(100);
    EXPECT_EQ(Next(), p6);  // the half of picture 7 behind it stays for the next call
    gate.Open();
    EXPECT_EQ(Next(), p7);
    gate.Open();
}

TEST_F(StreamClientTest, AFloodingServerCannotHoldTheCall) {
    bool stop = false;
    std::mutex m;
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        const std::string parts = Part(Picture(1, 800)) + Part(Picture(2, 900));
        const long long end = testing_support::NowMs() + 5000;
        while (testing_support::NowMs() < end) {
            {
                std::lock_guard<std::mutex> l(m);
                if (stop) break;
            }
            if (!FakeCameraServer::Send(fd, parts)) break;
        }
    });
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
    ASSERT_TRUE(client.StartStreaming());
    for (int i = 0; i < 5; ++i) {
        const long long start = testing_support::NowMs();
        const std::string got = Next();
        EXPECT_LT(testing_support::NowMs() - start, 1000);
        EXPECT_TRUE(got == Picture(1, 800) || got == Picture(2, 900));
    }
    std::lock_guard<std::mutex> l(m);
    stop = true;
    client.Close();
}

TEST_F(StreamClientTest, AClosedConnectionEndsTheStreamAfterThePictureInHand) {
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(20);
        FakeCameraServer::Send(fd, Part(Picture(1)) + "--b\r\n\r\n\xFF\xD8half"s);
    });
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
    ASSERT_TRUE(client.StartStreaming());
    area->length = -7;
    EXPECT_EQ(Next(), Picture(1));
    EXPECT_EQ(client.GetQEBNextFrame(&area->length), 0);
    EXPECT_EQ(area->length, static_cast<int32_t>(Picture(1).size()));  // nothing written on failure
    EXPECT_EQ(client.GetQEBNextFrame(&area->length), 0);
}

TEST_F(StreamClientTest, OversizePictureIsDroppedAndTheNextOneDelivered) {
    Gate gate;
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(20);  // apart from the reply, which is never scanned
        FakeCameraServer::Send(fd, Part(Picture(1, 25000)));
        FakeCameraServer::PauseMs(50);
        FakeCameraServer::Send(fd, Part(Picture(2)));
        gate.Pass();
    });
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
    ASSERT_TRUE(client.StartStreaming());
    testing::internal::CaptureStdout();
    const std::string got = Next();
    const std::string out = testing::internal::GetCapturedStdout();
    gate.Open();
    EXPECT_EQ(got, Picture(2));
    EXPECT_EQ(out, "*** Picture longer than 20000 bytes dropped, looking for the next one.\n");
}

TEST_F(StreamClientTest, ConnectAndStartFailuresAreResults) {
    // Nothing listens on a port just released.
    EXPECT_FALSE(client.Connect(testing_support::FreeLoopbackPort(), "127.0.0.1"));
    client.Close();
    EXPECT_FALSE(client.Connect(80, "not an address"));
    client.Close();
}

}  // namespace
