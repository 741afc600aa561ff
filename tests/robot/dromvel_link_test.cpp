/*
 * Google Test suite that drives the Dromvel link against a FakeRobot over loopback TCP and
 * compares its printed output, the decoded records and the commands the robot received. It covers
 * the initial state, the connection messages, which speed changes get announced, checksum
 * failures, packets split into pieces, and the robot closing the connection. The LinkTest fixture
 * captures stdout around each call, so expected strings must match exactly. Its Connect helper
 * must run before any Update on dromvelLink, and TearDown closes that link after every test.
 */
#include "robot_producer/dromvel_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/robot/fake_robot.h"
#include "tests/support/child_process.h"

namespace {

using Command = std::array<uint8_t, kCommandPacketSize>;

// A recognisable sensor packet: front speeds raw 500 and -100 (published 100
// and 236), battery 201, IR 11/12/21/22, odometry 1000 and -5.
const Bytes kBody = {0xF4, 0x01, 201, 11, 12, 0xE8, 0x03, 0x00, 0x00, 0x9C, 0xFF,
                     21,   22,   0xFB, 0xFF, 0xFF, 0xFF, 0x00, 0x00};

// Expected record after a good exchange of kBody, in DromvelSample's member order, with the
// caller's speeds carried through unchanged as the last two members; the IR bytes 11 and 12 from
// offsets 3-4 and 21 and 22 from offsets 11-12 end up interleaved as 11, 21, 12, 22.
DromvelSample DecodedBody(int32_t left, int32_t right) {
    return DromvelSample{201, 100, 0, 236, 0, 11, 21, 12, 22, 1000, -5, left, right};
}

// Fills every sensor member with one marker value, so a test can tell an untouched record from one
// the link overwrote.
DromvelSample Record(int32_t value, int32_t left, int32_t right) {
    return DromvelSample{value, value, value, value, value, value, value, value, value, value, value, left, right};
}

// Byte-wise comparison, so every member, the two speeds included, has to match.
bool Same(const DromvelSample& a, const DromvelSample& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class LinkTest : public testing::Test {
protected:
    void StartCapture() {
        // Flushes first so output already buffered from earlier calls does not leak into the
        // capture.
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    std::string EndCapture() {
        // Flushes so anything the link printed through stdio is in the captured text before it is
        // read.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Connects the process's link to robot; the connection lines are checked
    // by their own test.
    void Connect(FakeRobot& robot) {
        // The output is captured only to keep it out of the test log and is then dropped.
        StartCapture();
        const bool ok = StartDromvelLink(robot.port(), "127.0.0.1");
        EndCapture();
        ASSERT_TRUE(ok);
    }
    // Closes whatever link a test left open; several tests have already called Close themselves by
    // this point.
    void TearDown() override {
        if (dromvelLink != nullptr) dromvelLink->Close();
    }
};

// A fresh Dromvel reports -9999 in all eleven sensor members and zero speeds, and CopyTo
// overwrites the speed members too, replacing the marker 5s.
TEST_F(LinkTest, NewObjectHoldsNoSensorValuesAndZeroSpeeds) {
    Dromvel link;
    DromvelSample s = Record(5, 5, 5);
    link.CopyTo(&s);
    EXPECT_TRUE(Same(s, DromvelSample{-9999, -9999, -9999, -9999, -9999, -9999, -9999, -9999, -9999, -9999, -9999, 0, 0}));
    // The globals are set to nonzero values first so that Reset's zeroing of them can be seen,
    // along with the clearing of the speeds given to SetSpeed.
    lastLeftSpeed = 12;
    lastRightSpeed = 13;
    link.SetSpeed(4, 5);
    link.Reset();
    link.CopyTo(&s);
    EXPECT_EQ(s.leftSpeed, 0);
    EXPECT_EQ(s.rightSpeed, 0);
    EXPECT_EQ(lastLeftSpeed, 0);
    EXPECT_EQ(lastRightSpeed, 0);
}

// On success the link prints three lines, with the port in decimal.
TEST_F(LinkTest, ConnectionMessagesOnSuccess) {
    FakeRobot robot({});
    StartCapture();
    EXPECT_TRUE(StartDromvelLink(robot.port(), "127.0.0.1"));
    const std::string p = std::to_string(robot.port());
    EXPECT_EQ(EndCapture(), "Initializing TCP communication with Dromvel sensors server on IP: 127.0.0.1 on port " + p +
                                ".\nConnection to Dromvel Ok!, ipAddress=127.0.0.1, portNo=" + p + "\nConnection Ok!\n");
}

TEST_F(LinkTest, PortAboveSixteenBitsIsPrintedInFullButOnlyItsLowBitsConnect) {
    FakeRobot robot({});
    // Adds 3 times 65536, so only the low 16 bits still equal the fake's port; connecting succeeds
    // while both messages print the full value, for example 40000 becomes 236608.
    const int32_t port = robot.port() + 65536 * 3;
    StartCapture();
    EXPECT_TRUE(StartDromvelLink(port, "127.0.0.1"));
    const std::string out = EndCapture();
    EXPECT_NE(out.find("on port " + std::to_string(port) + ".\n"), std::string::npos) << out;
    EXPECT_NE(out.find("portNo=" + std::to_string(port) + "\n"), std::string::npos) << out;
}

TEST_F(LinkTest, RefusedOrUnconvertibleAddressFailsWithBothLines) {
    struct Case {
        int32_t port;
        const char* address;
    };
    // The first case is a loopback port with nothing listening, so the connection is refused; the
    // second is an address that cannot be converted. Both are expected to print the same three
    // lines.
    const Case cases[] = {{testing_support::FreeLoopbackPort(), "127.0.0.1"}, {15020, "not.an.address"}};
    for (const Case& c : cases) {
        StartCapture();
        EXPECT_FALSE(StartDromvelLink(c.port, c.address));
        const std::string a = c.address;
        const std::string p = std::to_string(c.port);
        EXPECT_EQ(EndCapture(), "Initializing TCP communication with Dromvel sensors server on IP: " + a + " on port " + p +
                                    ".\n!!! Cannot create socket Dromvel::Connect(), ipAddress=" + a + ", portNo=" + p +
                                    "\nCannot connect to Dromvel with Dromvel sensors server on IP: " + a + " on port " +
                                    p + ".\n");
    }
}

// The first exchange announces both speeds because 30 differs from the zero the link starts with;
// the second exchange has the same speeds and announces nothing.
TEST_F(LinkTest, FirstExchangeAnnouncesBothSpeedsLaterOnesDoNot) {
    FakeRobot robot({{GoodSensorPacket(kBody)}, {GoodSensorPacket(kBody)}});
    Connect(robot);
    DromvelSample record = Record(0, 30, 30);

    StartCapture();
    const long long start = testing_support::NowMs();
    EXPECT_TRUE(dromvelLink->Update(&record));
    const long long took = testing_support::NowMs() - start;
    EXPECT_TRUE(dromvelLink->Update(&record));
    EXPECT_EQ(EndCapture(),
              "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\n"
              "Left speed has change! LeftSpeed = 30\n"
              "Right speed has change! RightSpeed = 30\n"
              "Checksum Ok\n"
              "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\n"
              "Checksum Ok\n");
    // A good exchange includes two 10 ms waits, so it cannot take less than 20 ms.
    EXPECT_GE(took, 20) << "a good exchange waits 10 ms twice";
    EXPECT_TRUE(Same(record, DecodedBody(30, 30)));

    dromvelLink->Close();
    // Both exchanges sent 30 and 30, so the robot must have received this same command twice; 0x1E
    // is 30.
    const Command expected = {0xFF, 0x07, 0x1E, 0x00, 0x1E, 0x00, 0x50, 0xC9, 0x94};
    EXPECT_EQ(robot.Commands(), (std::vector<Command>{expected, expected}));
}

struct SpeedCase {
    const char* name;
    // Each pair is the left and right speed of one exchange, and the fake answers each exchange
    // with a good packet.
    std::vector<std::pair<int32_t, int32_t>> speeds;  // one exchange each
    std::string last_output;                           // of the last exchange
    Command last_command;
};

class SpeedChangeTest : public LinkTest, public testing::WithParamInterface<SpeedCase> {};

// Only the last exchange's output and command are checked, because whether a speed is announced
// depends on the speeds of the exchange before it.
TEST_P(SpeedChangeTest, AnnouncesOnlyWhatChanged) {
    const SpeedCase& c = GetParam();
    std::vector<FakeStep> steps(c.speeds.size(), FakeStep{GoodSensorPacket(kBody)});
    FakeRobot robot(steps);
    Connect(robot);
    DromvelSample record = Record(0, 0, 0);
    std::string last;
    for (const auto& [left, right] : c.speeds) {
        record.leftSpeed = left;
        record.rightSpeed = right;
        StartCapture();
        EXPECT_TRUE(dromvelLink->Update(&record));
        last = EndCapture();
    }
    EXPECT_EQ(last, c.last_output);
    dromvelLink->Close();
    const auto commands = robot.Commands();
    ASSERT_EQ(commands.size(), c.speeds.size());
    EXPECT_EQ(commands.back(), c.last_command);
}

// OnlyRight and OnlyLeft announce just the side that differs from the previous exchange;
// BackToZero announces both when going from 30 to 0; ZeroFromTheStartIsNoChange announces nothing
// because the link starts at zero. OnlyLeft's command for 30 and 30 equals the one at the top of
// this file, so the earlier -30 does not affect it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SpeedChangeTest,
    testing::Values(
        SpeedCase{"OnlyRight",
                  {{30, 30}, {30, -20}},
                  "Dromvel::Update( ), leftSpeed: 30, rightSpeed: -20\nRight speed has change! RightSpeed = -20\nChecksum Ok\n",
                  {0xFF, 0x07, 0x1E, 0x00, 0x14, 0x00, 0x40, 0xE8, 0x5A}},
        SpeedCase{"BackToZero",
                  {{30, 30}, {0, 0}},
                  "Dromvel::Update( ), leftSpeed: 0, rightSpeed: 0\nLeft speed has change! LeftSpeed = 0\n"
                  "Right speed has change! RightSpeed = 0\nChecksum Ok\n",
                  {0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAC}},
        SpeedCase{"ZeroFromTheStartIsNoChange",
                  {{0, 0}},
                  "Dromvel::Update( ), leftSpeed: 0, rightSpeed: 0\nChecksum Ok\n",
                  {0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAC}},
        SpeedCase{"OnlyLeft",
                  {{-30, 30}, {30, 30}},
                  "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\nLeft speed has change! LeftSpeed = 30\nChecksum Ok\n",
                  {0xFF, 0x07, 0x1E, 0x00, 0x1E, 0x00, 0x50, 0xC9, 0x94}}),
    [](const testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

// The speeds given to SetSpeed do not reach the record; a good packet overwrites the marker 3s
// with the sensor data but leaves the caller's 30 and 30.
TEST_F(LinkTest, GoodPacketKeepsTheCallersSpeedsWhateverSetSpeedSaid) {
    FakeRobot robot({{GoodSensorPacket(kBody)}});
    Connect(robot);
    dromvelLink->SetSpeed(99, -99);
    DromvelSample record = Record(3, 30, 30);
    StartCapture();
    EXPECT_TRUE(dromvelLink->Update(&record));
    EndCapture();
    EXPECT_TRUE(Same(record, DecodedBody(30, 30)));
}

TEST_F(LinkTest, BadChecksumChangesNothingAndTheNextExchangeIsAligned) {
    Bytes bad = GoodSensorPacket(kBody);
    // Swapping two of the trailing bytes of the 21-byte packet breaks its checksum.
    std::swap(bad[19], bad[20]);
    // Junk after the bad packet, already waiting when the check fails.
    Bytes bad_and_junk = bad;
    // Appends twelve junk bytes, 0xA0 to 0xAB.
    for (int i = 0; i < 12; ++i) bad_and_junk.push_back(static_cast<uint8_t>(0xA0 + i));
    FakeRobot robot({{bad_and_junk}, {GoodSensorPacket(kBody)}});
    Connect(robot);

    DromvelSample record = Record(42, 30, 30);
    const DromvelSample before = record;
    StartCapture();
    const long long start = testing_support::NowMs();
    EXPECT_FALSE(dromvelLink->Update(&record));
    const long long took = testing_support::NowMs() - start;
    std::string out = EndCapture();
    // The failed exchange still announces both speeds, then reports the bad checksum and leaves
    // the record exactly as it was.
    EXPECT_EQ(out,
              "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\nLeft speed has change! LeftSpeed = 30\n"
              "Right speed has change! RightSpeed = 30\nBad checksum. Nothing done o((\n");
    // Only one 10 ms wait is guaranteed on this failing path.
    EXPECT_GE(took, 10);
    EXPECT_TRUE(Same(record, before));
    // A bad checksum does not count as losing the link.
    EXPECT_FALSE(robotLinkLost);

    StartCapture();
    EXPECT_TRUE(dromvelLink->Update(&record));
    // No speed lines here, so the failed exchange still stored 30 and 30 as the last speeds. The
    // good packet decoding also shows that the twelve junk bytes were dropped rather than read as
    // the start of a packet.
    EXPECT_EQ(EndCapture(), "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\nChecksum Ok\n");
    EXPECT_TRUE(Same(record, DecodedBody(30, 30)));
}

// A robot that already sent its next, good packet behind the bad one (two
// answers in one write): the good one is kept for the next exchange.
TEST_F(LinkTest, AGoodPacketWaitingBehindABadOneIsKept) {
    // There is only one FakeStep, so the second Update can succeed only from the good packet that
    // arrived in the same write as the bad one. Unlike junk bytes, a whole packet behind a bad one
    // is kept.
    Bytes bad = GoodSensorPacket(kBody);
    std::swap(bad[19], bad[20]);
    Bytes bad_then_good = bad;
    const Bytes good = GoodSensorPacket(kBody);
    bad_then_good.insert(bad_then_good.end(), good.begin(), good.end());
    FakeRobot robot({{bad_then_good}});
    Connect(robot);

    DromvelSample record = Record(42, 30, 30);
    StartCapture();
    EXPECT_FALSE(dromvelLink->Update(&record));
    EXPECT_TRUE(dromvelLink->Update(&record));
    EXPECT_EQ(EndCapture(),
              "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\nLeft speed has change! LeftSpeed = 30\n"
              "Right speed has change! RightSpeed = 30\nBad checksum. Nothing done o((\n"
              "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\nChecksum Ok\n");
    EXPECT_TRUE(Same(record, DecodedBody(30, 30)));
}

TEST_F(LinkTest, PacketArrivingInPiecesIsReadWhole) {
    // The piece sizes 1, 7, 4 and 9 add up to the 21-byte packet, so Update has to keep reading
    // until all of it has arrived.
    FakeRobot robot({{GoodSensorPacket(kBody), {1, 7, 4, 9}}});
    Connect(robot);
    DromvelSample record = Record(0, 30, 30);
    StartCapture();
    EXPECT_TRUE(dromvelLink->Update(&record));
    EXPECT_NE(EndCapture().find("Checksum Ok\n"), std::string::npos);
    EXPECT_TRUE(Same(record, DecodedBody(30, 30)));
}

TEST_F(LinkTest, RobotClosingTheConnectionIsALostLinkNotAChange) {
    struct Case {
        const char* name;
        std::vector<FakeStep> steps;
        std::string line;
    };
    const Bytes packet = GoodSensorPacket(kBody);
    const Bytes half(packet.begin(), packet.begin() + 10);
    // FakeStep{} closes without answering, which gives 0 of 21 bytes. The second case sends the
    // first 10 bytes and then closes, which gives 10 of 21.
    const Case cases[] = {
        {"closed before answering", {FakeStep{}},
         "!!! Dromvel::Update() connection closed by the robot (0 of 21 bytes received)\n"},
        {"closed in mid-packet", {FakeStep{half}, FakeStep{{}, {}, false}},
         "!!! Dromvel::Update() connection closed by the robot (10 of 21 bytes received)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRobot robot(c.steps);
        Connect(robot);
        DromvelSample record = Record(8, 30, 30);
        const DromvelSample before = record;
        StartCapture();
        EXPECT_FALSE(dromvelLink->Update(&record));
        const std::string out = EndCapture();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // No checksum line is printed, the record stays unchanged and robotLinkLost is set, so a
        // closed connection is told apart from a bad packet.
        EXPECT_EQ(out.find("Checksum"), std::string::npos) << out;
        EXPECT_TRUE(Same(record, before));
        EXPECT_TRUE(robotLinkLost);

        // Later exchanges fail at once, quietly apart from the update line.
        StartCapture();
        // Once the link is lost, Update fails straight away and prints only its first line, with
        // no speed announcements.
        EXPECT_FALSE(dromvelLink->Update(&record));
        EXPECT_EQ(EndCapture(), "Dromvel::Update( ), leftSpeed: 30, rightSpeed: 30\n");
        // Each case connects to its own fake robot, so the link is closed before the next case.
        dromvelLink->Close();
    }
}

}  // namespace
