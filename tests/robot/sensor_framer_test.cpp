// The sensor framer (the robot link's receiving, made robust): finding the 21-byte
// packets again after stray, lost or corrupted bytes, also when the answer
// comes late and in pieces. Each case feeds the bytes of a few exchanges,
// piece by piece, and names what each exchange yields.
#include "robot_producer/sensor_framer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/robot/fake_robot.h"

namespace {

// Packet n: a good packet whose byte 3 (irLeft) is n.
Bytes Packet(int n) {
    Bytes body(19, 0);
    body[2] = 150;
    body[3] = static_cast<uint8_t>(n);
    body[17] = 0x5A;
    return GoodSensorPacket(body);
}

Bytes Cat(std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Part(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Junk of n bytes in which no 21-byte window checks.
Bytes Junk(int n, int seed) {
    Bytes j;
    for (int i = 0; i < n; ++i) j.push_back(static_cast<uint8_t>(seed * 37 + i * 11));
    for (size_t at = 0; at + kSensorPacketSize <= j.size(); ++at) EXPECT_FALSE(CheckSensorPacket(j.data() + at));
    return j;
}

Bytes Corrupted(int n) {
    Bytes p = Packet(n);
    p[7] ^= 0x10;
    return p;
}

Bytes WithoutByte(int n, size_t lost) {
    Bytes p = Packet(n);
    p.erase(p.begin() + static_cast<long>(lost));
    return p;
}

// One exchange: the pieces that arrive while the link waits for its answer.
using Exchange = std::vector<Bytes>;

struct FramerCase {
    const char* name;
    std::vector<Exchange> exchanges;
    std::string yields;  // per exchange: "P<n>", "bad" or "incomplete", joined by spaces
};

// What the link does with the framer in one exchange: feed the pieces,
// looking after each; an answer still short after the last piece is
// incomplete (the link's quiet gap); bad and incomplete answers resync.
std::string RunExchange(SensorFramer& framer, const Exchange& pieces) {
    uint8_t packet[kSensorPacketSize];
    for (size_t i = 0; i <= pieces.size(); ++i) {
        const SensorFramer::Verdict v = framer.Look(packet);
        if (v == SensorFramer::Verdict::kPacket) return "P" + std::to_string(packet[3]);
        if (v == SensorFramer::Verdict::kBad) {
            framer.Resync();
            return "bad";
        }
        if (i == pieces.size()) break;
        EXPECT_LE(static_cast<int>(pieces[i].size()), framer.SpaceLeft());
        std::memcpy(framer.Space(), pieces[i].data(), pieces[i].size());
        framer.Added(static_cast<int>(pieces[i].size()));
    }
    framer.Resync();
    return "incomplete";
}

class FramerTest : public testing::TestWithParam<FramerCase> {};

TEST_P(FramerTest, FindsTheBoundaryAgain) {
    SensorFramer framer;
    framer.Clear();
    std::string yields;
    for (const Exchange& e : GetParam().exchanges) yields += (yields.empty() ? "" : " ") + RunExchange(framer, e);
    EXPECT_EQ(yields, GetParam().yields);
}

const Bytes P1 = Packet(1), P2 = Packet(2), P3 = Packet(3);
const Bytes kStray = {0xA5};

INSTANTIATE_TEST_SUITE_P(
    Cases, FramerTest,
    testing::Values(
        FramerCase{"WholePackets", {{P1}, {P2}, {P3}}, "P1 P2 P3"},
        FramerCase{"PacketsInPieces", {{Part(P1, 0, 1), Part(P1, 1, 7), Part(P1, 7, 21)}, {Part(P2, 0, 20), Part(P2, 20, 21)}},
                   "P1 P2"},
        // The stray byte costs one exchange; the late rest of packet 1 then
        // completes it, and the boundary holds from there on.
        FramerCase{"StrayByteBeforeALateAnswerInPieces",
                   {{Cat({kStray, Part(P1, 0, 6)}), Part(P1, 6, 15), Part(P1, 15, 20)},
                    {Part(P1, 20, 21)},
                    {Part(P2, 0, 9), Part(P2, 9, 21)},
                    {P3}},
                   "bad P1 P2 P3"},
        FramerCase{"StrayByteBeforeAWholeAnswer", {{Cat({kStray, P1})}, {}, {P2}}, "bad P1 P2"},
        FramerCase{"StrayByteAfterAnAnswer", {{Cat({P1, kStray})}, {P2}, {P3}}, "P1 P2 P3"},
        FramerCase{"LostByte", {{WithoutByte(1, 10)}, {P2}, {P3}}, "incomplete P2 P3"},
        FramerCase{"LostByteThenLateAnswerInPieces",
                   {{WithoutByte(1, 3)}, {Part(P2, 0, 5), Part(P2, 5, 21)}, {P3}}, "incomplete P2 P3"},
        FramerCase{"CorruptedByte", {{Corrupted(1)}, {P2}, {P3}}, "bad P2 P3"},
        FramerCase{"GoodPacketWaitingBehindABadOne", {{Cat({Corrupted(1), P2})}, {}, {P3}}, "bad P2 P3"},
        FramerCase{"JunkThenAnswers", {{Junk(33, 1)}, {P2}, {Part(P3, 0, 4), Part(P3, 4, 21)}}, "bad P2 P3"},
        FramerCase{"JunkInPiecesThenAnswerInPieces",
                   {{Part(Junk(30, 2), 0, 12), Part(Junk(30, 2), 12, 30)}, {Part(P2, 0, 1), Part(P2, 1, 21)}, {P3}},
                   "bad P2 P3"},
        // Two whole answers waiting: the newer one is published.
        FramerCase{"TwoAnswersWaitingGiveTheNewest", {{Cat({P1, P2})}, {P3}}, "P2 P3"},
        FramerCase{"LongJunkRunsBeforeTheNextAnswer", {{Junk(100, 3)}, {Junk(100, 4)}, {P1}, {P2}}, "bad bad P1 P2"}),
    [](const testing::TestParamInfo<FramerCase>& info) { return std::string(info.param.name); });

// A flood read past the buffer leaves its last bytes as suspects only.
TEST(FramerFlood, TheTailOfADrainedFloodIsNoPacket) {
    SensorFramer framer;
    framer.Clear();
    const Bytes junk = Junk(4000, 5);
    framer.KeepTail(junk.data(), static_cast<int>(junk.size()));
    EXPECT_FALSE(framer.Aligned());
    EXPECT_EQ(framer.Length(), kSensorPacketSize - 1);
    EXPECT_EQ(RunExchange(framer, {P1}), "P1");
    EXPECT_TRUE(framer.Aligned());
}

}  // namespace
