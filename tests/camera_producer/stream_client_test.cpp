#include "camera_producer/stream_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qeb_frame_block.h"
#include "platform/tcp.h"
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

const std::string kChunkedReply =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n";

// body framed as HTTP chunks of at most size bytes, as ffmpeg's server
// sends it (32 KB chunks that cut through pictures); ext after each size.
std::string Chunks(const std::string& body, size_t size, const std::string& ext = "") {
    std::string out;
    char line[32];
    for (size_t at = 0; at < body.size(); at += size) {
        const size_t n = std::min(size, body.size() - at);
        snprintf(line, sizeof line, "%zX", n);
        out += line + ext + "\r\n" + body.substr(at, n) + "\r\n";
    }
    return out;
}

// Where body byte offset lies in Chunks(body, size, ext).
size_t FramedAt(size_t offset, size_t size, const std::string& ext = "") {
    size_t framed = 0;
    char line[32];
    for (size_t at = 0;; at += size) {
        snprintf(line, sizeof line, "%zX", size);
        const size_t head = std::strlen(line) + ext.size() + 2;
        if (offset < at + size) return framed + head + (offset - at);
        framed += head + size + 2;
    }
}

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

    // The next picture, through GetQEBNextFrame, or through
    // GetQEBNextFrameInPlace when in_place is set: then the spent bytes
    // before a picture left in place are overwritten once it is taken, as
    // the streaming loop may, and must not change any later picture.
    std::string Next() {
        if (!in_place) {
            const int32_t n = client.GetQEBNextFrame(&area->length);
            if (n < 1) return {};
            EXPECT_EQ(area->length, n);
            return std::string(reinterpret_cast<const char*>(area->data), static_cast<size_t>(n));
        }
        uint8_t* picture = nullptr;
        int headroom = -1;
        const int32_t n = client.GetQEBNextFrameInPlace(&area->length, &picture, &headroom);
        if (n < 1) {
            EXPECT_EQ(picture, nullptr);
            return {};
        }
        EXPECT_EQ(area->length, n);
        if (picture == nullptr) return std::string(reinterpret_cast<const char*>(area->data), static_cast<size_t>(n));
        ++pictures_in_place;
        EXPECT_GE(headroom, 0);
        std::string taken(reinterpret_cast<const char*>(picture), static_cast<size_t>(n));
        std::memset(picture - headroom, 0xD9, static_cast<size_t>(headroom));
        return taken;
    }

    QebStreamClient client;
    std::unique_ptr<QebJpegFrame> area = std::make_unique<QebJpegFrame>();
    bool in_place = false;
    int pictures_in_place = 0;
};

// The tests of the fetch run with each of the two fetches.
class FetchTest : public StreamClientTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { in_place = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Fetches, FetchTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "InPlace" : "Copied"; });

constexpr int kHeadLimit = 64 * 1024;

// A head of exactly size bytes, blank line included, with one long header.
std::string HeadOf(size_t size) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Junk: \xFF\xD8junk\r\nX-Long: "s;
    const std::string end = "\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'h') + end;
}

// The reply's head is read as HTTP, up to its 64 KB: a start marker in a
// header never opens a picture, and the body begins right after the head.
TEST_F(StreamClientTest, SendsTheRequestAndReadsTheReplysHeadUpToItsLimit) {
    std::string request;
    const std::string head = HeadOf(kHeadLimit);
    FakeCameraServer server([&](int fd, const std::string& r) {
        request = r;
        FakeCameraServer::Send(fd, head + "tail\xFF\xD9"s + Part(Picture(1)));
        FakeCameraServer::PauseMs(100);
    });
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
    ASSERT_TRUE(client.StartStreaming());
    EXPECT_EQ(Next(), Picture(1));
    client.Close();
    // The request went out whole, without its terminating zero.
    EXPECT_EQ(request, kRequest);
}

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

const std::string kHeadTooLong = "*** Camera server's reply head is longer than 65536 bytes: given up.\n";

struct HeadCase {
    std::string name;
    std::string path;    // the configured request path
    std::string reply;   // what the server sends, then it closes
    bool started;
    std::string output;  // what StartStreaming prints
};

TEST_F(StreamClientTest, RequestPathAndReplyStatus) {
    const std::vector<HeadCase> cases = {
        {"another path", "/video.mjpg?fps=25", kReply, true, ""},
        {"HTTP 404", "/cameras/1?q=30", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
         "*** Camera server replied \"HTTP/1.1 404 Not Found\", not 200 OK.\n"},
        {"no HTTP at all", "/cameras/1?q=30", "\xFF\xD8 hello\r\n\r\n"s, false,
         "*** Camera server replied \"\xFF\xD8 hello\", not 200 OK.\n"s},
        {"closed inside the head", "/cameras/1?q=30", "HTTP/1.1 200 OK\r\nContent-Ty", false,
         "*** Camera server closed the connection before the end of its reply's head.\n"},
        // Heads past 64 KB are given up at once, however they go on: the
        // server would otherwise keep the client reading while it sends.
        {"head one byte too long", "/cameras/1?q=30", HeadOf(kHeadLimit + 1), false, kHeadTooLong},
        {"header lines without end", "/cameras/1?q=30", "HTTP/1.1 200 OK\r\n" + Repeat("X-Filler: aaaaaaaa\r\n", 50000),
         false, kHeadTooLong},
        {"one header line without end", "/cameras/1?q=30", "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(1000000, 'a'),
         false, kHeadTooLong},
        {"blank lines without end", "/cameras/1?q=30", Repeat("\r\n", 500000), false, kHeadTooLong},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        QebStreamClient::Configure(c.path.c_str(), -1);
        std::string request;
        FakeCameraServer server([&](int fd, const std::string& r) {
            request = r;
            FakeCameraServer::Send(fd, c.reply);
        });
        ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
        testing::internal::CaptureStdout();
        EXPECT_EQ(client.StartStreaming(), c.started);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        client.Close();
        EXPECT_EQ(request, "GET " + c.path + " HTTP/1.1\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n\r\n");
    }
    QebStreamClient::Configure("/cameras/1?q=30", -1);
}

// Server write patterns that real cameras use; one picture per step.
struct WriteCase {
    std::string name;
    bool chunked;  // the body is sent with Transfer-Encoding: chunked
    std::vector<std::vector<std::string>> steps;  // per picture: the writes
    std::vector<std::string> pictures;
};

std::vector<WriteCase> WriteCases() {
    const std::string p1 = Picture(1), p2 = Picture(2, 3000), p3 = Picture(3);
    // Pictures of tens of KB, up to the block's JPEG area.
    const std::string b1 = Picture(4, 46000), b2 = Picture(5, 20001), b3 = Picture(6, kJpegAreaSize - 14);
    const std::string chunked = Chunks(Part(b1) + Part(p1) + Part(b2), 32768);
    const size_t c1 = FramedAt(Part(b1).size(), 32768), c2 = FramedAt(Part(b1).size() + Part(p1).size(), 32768);
    const std::string framed = Chunks(Part(p2) + Part(b3), 1000, ";ext=1");
    const size_t f1 = FramedAt(Part(p2).size(), 1000, ";ext=1");
    return {
        {"part in one write", false, {{Part(p1)}, {Part(p2)}, {Part(p3)}}, {p1, p2, p3}},
        {"headers and picture apart", false,
         {{"--b\r\nContent-Type: image/jpeg\r\n\r\n", p1, "\r\n"}, {"--b\r\n\r\n", p2}, {"\r\n--b\r\n\r\n", p3}},
         {p1, p2, p3}},
        {"markers split across writes", false,
         {{"--b\r\n\r\n\xFF"s, "\xD8"s + p1.substr(2, p1.size() - 3), "\xD9\r\n"s},
          {"--b\r\n\r\n\xFF"s, "\xD8"s + p2.substr(2)},
          {"--b\r\n\r\n"s + p3.substr(0, p3.size() - 1), "\xD9"s}},
         {p1, p2, p3}},
        {"garbage between parts", false, {{"\xFF\x00\xFF"s, Part(p1) + "\xFF\xD9\xFF"s}, {"\xFF"s + Part(p2)}, {Part(p3)}},
         {p1, p2, p3}},
        {"big pictures in pieces", false,
         {{Part(b1).substr(0, 30000), Part(b1).substr(30000)}, {Part(b3).substr(0, 70000), Part(b3).substr(70000)}},
         {b1, b3}},
        {"chunked, 32 KB chunks through the pictures", true,
         {{chunked.substr(0, c1)}, {chunked.substr(c1, c2 - c1)}, {chunked.substr(c2)}}, {b1, p1, b2}},
        {"chunked, framing split across writes, extensions", true,
         {{framed.substr(0, 1), framed.substr(1, f1 - 1)}, {framed.substr(f1, 5), framed.substr(f1 + 5)}}, {p2, b3}},
    };
}

TEST_P(FetchTest, CutsPicturesWhateverTheServersWritePattern) {
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(c.name);
        Gate gate;
        FakeCameraServer server([&](int fd, const std::string&) {
            FakeCameraServer::Send(fd, c.chunked ? kChunkedReply : kReply);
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
    if (in_place) {
        EXPECT_GT(pictures_in_place, 0);  // the pictures that came whole in one write
    }
}

// A picture in hand that lies in the receive buffer outlives a receive that
// brings only the start of the next one.
TEST_P(FetchTest, APictureInHandOutlivesTheNextReceive) {
    Gate gate;
    const std::string big = Picture(1, 60000), next = Picture(2, 10000);
    const std::string first_write = Part(big) + "--b\r\n\r\n" + next.substr(0, 8000);
    ASSERT_GT(first_write.size(), 64u * 1024);  // more than one receive takes
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(20);
        FakeCameraServer::Send(fd, first_write);
        if (!gate.Pass()) return;
        FakeCameraServer::Send(fd, next.substr(8000) + "\r\n");
        gate.Pass();
    });
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
    ASSERT_TRUE(client.StartStreaming());
    FakeCameraServer::PauseMs(200);  // let the whole first write arrive
    EXPECT_EQ(Next(), big);
    gate.Open();
    EXPECT_EQ(Next(), next);
    gate.Open();
}

TEST_P(FetchTest, DeliversTheNewestWaitingPictureAndKeepsAPartialOne) {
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
    EXPECT_FALSE(client.WaitedForServer());
    gate.Open();
    FakeCameraServer::PauseMs(100);
    EXPECT_EQ(Next(), p6);  // the half of picture 7 behind it stays for the next call
    EXPECT_FALSE(client.WaitedForServer());
    gate.Open();
    client.WaitForServer();  // until the rest of picture 7 comes
    EXPECT_EQ(Next(), p7);
    EXPECT_FALSE(client.WaitedForServer());
    gate.Open();
}

TEST_P(FetchTest, AFloodingServerCannotHoldTheCall) {
    bool stop = false;
    bool flood_over = false;  // the flood ran its whole time: only a failing call waits that long
    std::mutex m;
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        const std::string parts = Part(Picture(1, 800)) + Part(Picture(2, 900));
        const long long end = testing_support::NowMs() + testing_support::kPatientMs;
        while (true) {
            {
                std::lock_guard<std::mutex> l(m);
                if (stop) break;
                if (testing_support::NowMs() >= end) {
                    flood_over = true;
                    break;
                }
            }
            if (!FakeCameraServer::Send(fd, parts)) break;
        }
    });
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
    ASSERT_TRUE(client.StartStreaming());
    for (int i = 0; i < 5; ++i) {
        const std::string got = Next();
        EXPECT_TRUE(got == Picture(1, 800) || got == Picture(2, 900));
    }
    std::lock_guard<std::mutex> l(m);
    EXPECT_FALSE(flood_over) << "each call returns with a picture while the flood goes on";
    stop = true;
    client.Close();
}

TEST_P(FetchTest, AClosedConnectionEndsTheStreamAfterThePictureInHand) {
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(20);
        FakeCameraServer::Send(fd, Part(Picture(1)) + "--b\r\n\r\n\xFF\xD8half"s);
    });
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
    ASSERT_TRUE(client.StartStreaming());
    area->length = -7;
    EXPECT_EQ(Next(), Picture(1));
    EXPECT_TRUE(client.WaitedForServer());  // it came 20 ms after the head
    EXPECT_EQ(client.GetQEBNextFrame(&area->length), 0);
    EXPECT_EQ(area->length, static_cast<int32_t>(Picture(1).size()));  // nothing written on failure
    EXPECT_EQ(client.GetQEBNextFrame(&area->length), 0);
}

struct EndCase {
    std::string name;
    bool chunked;
    std::string after;  // sent after the first picture, then silence until the client leaves
    bool close;         // the server closes after that
    std::string message;
};

TEST_P(FetchTest, EachWayAStreamEndsIsSaid) {
    const std::string kBrokenFraming = "*** Camera stream: broken chunked transfer encoding.\n";
    const std::string kNoPicture = "*** Camera stream: more than 1048576 bytes without a picture start (FF D8).\n";
    const std::vector<EndCase> cases = {
        {"closed", false, "--b\r\n\r\n\xFF\xD8half"s, true, "*** Camera server closed the connection.\n"},
        {"last chunk", true, Chunks("--b\r\n", 100) + "0\r\nX-Trailer: 1\r\n\r\n", false,
         "*** Camera server ended its chunked stream.\n"},
        {"broken chunk framing", true, "zz\r\n--b\r\n", false, kBrokenFraming},
        // Framing that goes on without end is broken as well, rather than
        // read for ever while its bytes keep the stall time-out away.
        {"chunk size of endless zeros", true, std::string(70000, '0'), false, kBrokenFraming},
        {"chunk extension without end", true, "5;" + std::string(70000, 'e'), false, kBrokenFraming},
        {"line end after chunk data without end", true, "5\r\n--b\r\n" + std::string(70000, '\r'), false,
         kBrokenFraming},
        {"trailer without end", true, "0\r\nX-Trailer: " + std::string(70000, 't'), false, kBrokenFraming},
        // So is a body that goes on and on without a picture start.
        {"part head without end", false, "--b\r\nX-Filler: " + std::string(1100000, 'a'), false, kNoPicture},
        {"no picture at all", false, Repeat("\xFF\x00\xFF\xD9 not a picture "s, 60000), false, kNoPicture},
        {"silence past the stall time-out", false, "--b\r\n", false,
         "*** Camera stream stalled: no byte from the server for 0.3 s.\n"},
    };
    QebStreamClient::Configure("/cameras/1?q=30", 300);
    // Met by the fetch itself, or first by the paced loop's wait for the
    // server, which leaves the saying to the fetch.
    for (const bool wait_first : {false, true}) {
        for (const EndCase& c : cases) {
            SCOPED_TRACE(c.name + (wait_first ? ", met waiting for the server" : ""));
            Gate gate;
            FakeCameraServer server([&](int fd, const std::string&) {
                const std::string first = Part(Picture(1));
                FakeCameraServer::Send(fd, (c.chunked ? kChunkedReply + Chunks(first, 7) : kReply + first));
                if (!gate.Pass()) return;
                FakeCameraServer::Send(fd, c.after);
                if (!c.close) gate.Pass();
            });
            ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
            ASSERT_TRUE(client.StartStreaming());
            EXPECT_EQ(Next(), Picture(1));
            gate.Open();
            testing::internal::CaptureStdout();
            const long long start = testing_support::NowMs();
            if (wait_first) client.WaitForServer();
            EXPECT_EQ(client.GetQEBNextFrame(&area->length), 0);
            const long long took = testing_support::NowMs() - start;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
            if (c.name == "silence past the stall time-out") {
                EXPECT_GE(took, 300);
            }
            gate.Open();
            client.Close();
        }
    }
    QebStreamClient::Configure("/cameras/1?q=30", -1);
}

TEST_P(FetchTest, OversizePictureIsDroppedAndTheNextOneDelivered) {
    Gate gate;
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply);
        FakeCameraServer::PauseMs(20);  // apart from the reply, which is never scanned
        FakeCameraServer::Send(fd, Part(Picture(1, kJpegAreaSize - 13)));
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
    EXPECT_EQ(out, "*** Picture of 100005 bytes dropped: longer than the 100004 bytes a picture may have, looking for "
                   "the next one.\n");
}

// A server that writes each part head and then, a moment later, its
// picture: the paced loop's wait for the server ends once the picture is
// in, not on its head alone, so that the fetch after it takes the picture
// without waiting again (one wake-up a picture, not two). Also after a
// pause of the camera longer than such a wait holds out for.
TEST_P(FetchTest, TheWaitForTheServerEndsWithThePictureNotItsHead) {
    const platform::Socket probe = platform::TcpSocket();
    const bool has_low_mark = platform::TcpSetReceiveLowMark(probe, 2);
    platform::TcpClose(probe);
    if (!has_low_mark) GTEST_SKIP() << "this system's waits have no receive low mark";
    Gate gate;
    const std::string head = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 54\r\n\r\n";
    constexpr int kPausedBefore = 4;
    FakeCameraServer server([&](int fd, const std::string&) {
        FakeCameraServer::Send(fd, kReply + head + Picture(1) + "\r\n" + head + Picture(2) + "\r\n");
        for (int n = 3; n < 7; ++n) {
            if (!gate.Pass()) return;
            if (n == kPausedBefore) FakeCameraServer::PauseMs(500);
            FakeCameraServer::Send(fd, head);
            FakeCameraServer::PauseMs(150);
            FakeCameraServer::Send(fd, Picture(n) + "\r\n");
        }
        gate.Pass();
    });
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
    ASSERT_TRUE(client.StartStreaming());
    FakeCameraServer::PauseMs(100);  // both first pictures in: the newer one is delivered
    EXPECT_EQ(Next(), Picture(2));
    for (int n = 3; n < 7; ++n) {
        SCOPED_TRACE(n);
        gate.Open();
        client.WaitForServer();
        EXPECT_EQ(Next(), Picture(n));
        // Through the pause itself the wait gives up asking for a picture.
        if (n != kPausedBefore) {
            EXPECT_FALSE(client.WaitedForServer());
        }
    }
    gate.Open();
}

// A part shorter than the ones before (a shorter head, a smaller picture)
// may lie whole below what the wait asks for: it is still delivered, and
// not taken for a stall, whatever the stall time-out.
TEST_P(FetchTest, APartShorterThanTheOnesBeforeIsStillDelivered) {
    const std::string long_head = "--b\r\nContent-Type: image/jpeg\r\nX-Padding: " + std::string(300, 'p') + "\r\n\r\n";
    const std::string short_part = "--b\r\n\r\n" + Picture(3, 0) + "\r\n";
    for (const int stall_ms : {-1, 100, 2000}) {
        SCOPED_TRACE(stall_ms);
        QebStreamClient::Configure("/cameras/1?q=30", stall_ms);
        Gate gate;
        FakeCameraServer server([&](int fd, const std::string&) {
            FakeCameraServer::Send(fd, kReply + long_head + Picture(1) + "\r\n");
            if (!gate.Pass()) return;
            FakeCameraServer::Send(fd, long_head + Picture(2) + "\r\n");
            if (!gate.Pass()) return;
            FakeCameraServer::Send(fd, short_part);
            gate.Pass();  // then silence, the connection open
        });
        ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
        ASSERT_TRUE(client.StartStreaming());
        EXPECT_EQ(Next(), Picture(1));
        gate.Open();
        EXPECT_EQ(Next(), Picture(2));
        gate.Open();
        testing::internal::CaptureStdout();
        client.WaitForServer();
        EXPECT_EQ(Next(), Picture(3, 0));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        gate.Open();
        client.Close();
    }
    QebStreamClient::Configure("/cameras/1?q=30", -1);
}

TEST_F(StreamClientTest, ConnectAndStartFailuresAreResults) {
    // Nothing listens on a port just released.
    EXPECT_FALSE(client.Connect(testing_support::FreeLoopbackPort(), "127.0.0.1"));
    client.Close();
    EXPECT_FALSE(client.Connect(80, "not an address"));
    client.Close();
}

}  // namespace
