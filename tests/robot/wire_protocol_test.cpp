/*
 * Checks the robot link's wire format against fixed examples. It covers the CRC-16 used in both
 * directions, the 9-byte command packet built from two signed speeds, and the 21-byte sensor
 * packet's checksum test and field decoding. The local helpers build command packets through
 * BuildCommandPacket and sensor packets carrying a correct checksum, so each test can compare
 * whole byte sequences or damage one byte at a time.
 */
#include "robot_producer/wire_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Returned as a vector so that EXPECT_EQ compares and prints the whole packet; any byte the
// builder skips stays 0xEE and fails the compare.
Bytes Command(int32_t left, int32_t right) {
    uint8_t packet[kCommandPacketSize];
    std::memset(packet, 0xEE, sizeof packet);  // every byte must be written
    BuildCommandPacket(left, right, packet);
    return Bytes(packet, packet + kCommandPacketSize);
}

// A sensor packet with the given first 19 bytes and their checksum.
std::array<uint8_t, kSensorPacketSize> SensorPacket(const Bytes& body) {
    // A body shorter than 19 bytes is padded with zeros and a longer one is cut at 19; the
    // checksum over those 19 bytes is stored low byte first, at 19 and then 20.
    std::array<uint8_t, kSensorPacketSize> p{};
    for (size_t i = 0; i < body.size() && i < 19; ++i) p[i] = body[i];
    const uint16_t crc = Crc16(p.data(), 19);
    p[19] = static_cast<uint8_t>(crc & 0xFF);
    p[20] = static_cast<uint8_t>(crc >> 8);
    return p;
}

TEST(Crc16, MatchesModbusReferenceValues) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16(check, 9), 0x4B37);  // the catalogued CRC-16/MODBUS check value
    EXPECT_EQ(Crc16(check, 0), 0xFFFF);  // nothing covered: the start value
    const uint8_t zero = 0;
    EXPECT_EQ(Crc16(&zero, 1), 0x40BF);
}

TEST(Crc16, CoversUpTo255Bytes) {
    std::vector<uint8_t> data(300, 0xA5);
    // The length is 8 bits: bytes past 255 are never read.
    const uint16_t full = Crc16(data.data(), 255);
    data[255] = 0x00;
    data[299] = 0x00;
    EXPECT_EQ(Crc16(data.data(), 255), full);
    // Byte 254 is the last covered byte; changing it must change the result, which shows that all
    // 255 bytes are read and not fewer.
    data[254] = 0x00;
    EXPECT_NE(Crc16(data.data(), 255), full);
}

struct CommandCase {
    int32_t left;
    int32_t right;
    Bytes expected;
};

class CommandPacketTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandPacketTest, HasTheExactBytes) {
    EXPECT_EQ(Command(GetParam().left, GetParam().right), GetParam().expected);
}

// In these examples byte 0 is 0xFF and byte 1 is 0x07, bytes 2 and 4 hold the left and right
// magnitudes, byte 6 gets 0x40 when left is above zero and 0x10 when right is, and bytes 7 and 8
// hold the checksum; for 300 only the low byte 0x2C is sent.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, CommandPacketTest,
    testing::Values(CommandCase{30, 30, {0xFF, 0x07, 0x1E, 0x00, 0x1E, 0x00, 0x50, 0xC9, 0x94}},
                    CommandCase{-30, 30, {0xFF, 0x07, 0x1E, 0x00, 0x1E, 0x00, 0x10, 0xC8, 0x64}},
                    CommandCase{0, 0, {0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAC}},
                    CommandCase{300, -1, {0xFF, 0x07, 0x2C, 0x00, 0x01, 0x00, 0x40, 0xC0, 0x5A}},
                    CommandCase{30, 0, {0xFF, 0x07, 0x1E, 0x00, 0x00, 0x00, 0x40, 0xA8, 0x5E}}));

TEST(CommandPacket, ExtremeSpeedsWrapTheirMagnitudeAndKeepTheChecksumRule) {
    struct Case {
        int32_t left, right;
        uint8_t left_magnitude, right_magnitude, flags;
    };
    // Magnitudes keep only their low byte, so 256 and -256 both send 0x00, and the flags still
    // follow the signs alone.
    const Case cases[] = {
        {INT32_MIN, INT32_MAX, 0x00, 0xFF, 0x10},  // |INT32_MIN| = 2^31, low byte 0
        {-256, 256, 0x00, 0x00, 0x10},
        {-255, 1, 0xFF, 0x01, 0x10},
        {1, -300, 0x01, 0x2C, 0x40},
    };
    for (const Case& c : cases) {
        const Bytes p = Command(c.left, c.right);
        SCOPED_TRACE(testing::Message() << c.left << "/" << c.right);
        EXPECT_EQ(p[0], 0xFF);
        EXPECT_EQ(p[1], 0x07);
        EXPECT_EQ(p[2], c.left_magnitude);
        EXPECT_EQ(p[3], 0x00);
        EXPECT_EQ(p[4], c.right_magnitude);
        EXPECT_EQ(p[5], 0x00);
        EXPECT_EQ(p[6], c.flags);
        // The checksum covers bytes 1 to 6, leaving out the leading 0xFF, and is stored low byte
        // first.
        const uint16_t crc = Crc16(p.data() + 1, 6);
        EXPECT_EQ(p[7], crc & 0xFF);
        EXPECT_EQ(p[8], crc >> 8);
    }
}

TEST(CheckSensorPacket, AcceptsOnlyTheExactChecksum) {
    const auto good = SensorPacket({0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0,
                                    0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01, 0x02, 0x03, 0x04});
    EXPECT_TRUE(CheckSensorPacket(good.data()));

    auto swapped = good;
    std::swap(swapped[19], swapped[20]);
    // Guards the swap: with equal checksum bytes the swapped packet would be the good one again
    // and the check would prove nothing.
    ASSERT_NE(good[19], good[20]);
    EXPECT_FALSE(CheckSensorPacket(swapped.data()));

    const std::array<uint8_t, kSensorPacketSize> zeros{};
    EXPECT_FALSE(CheckSensorPacket(zeros.data()));

    // Any single flipped bit, in the data or in either checksum byte.
    for (int byte = 0; byte < kSensorPacketSize; ++byte) {
        // Every one of the 168 single-bit changes must be refused, including those in the checksum
        // bytes, so good data with a damaged checksum also fails.
        for (int bit = 0; bit < 8; ++bit) {
            auto damaged = good;
            damaged[byte] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_FALSE(CheckSensorPacket(damaged.data())) << "byte " << byte << " bit " << bit;
        }
    }
}

TEST(DecodeSensorPacket, PutsEachByteIntoItsField) {
    const auto p = SensorPacket({0xE8, 0x03,              // front left raw 1000
                                 0xFF,                    // battery 255
                                 0x81, 0x82,              // irLeft, irLeft2
                                 0x01, 0x02, 0x03, 0x04,  // odometryLeft
                                 0x07, 0x00,              // front right raw 7
                                 0x83, 0x84,              // irRight, irRight2
                                 0xFF, 0xFF, 0xFF, 0xFF,  // odometryRight -1
                                 0x55, 0xAA});
    DromvelSample s;
    // Filling with 0x11 makes any field the decoder skips visible; leftSpeed and rightSpeed then
    // get marks that the decoder must leave alone.
    std::memset(&s, 0x11, sizeof s);
    s.leftSpeed = 77;
    s.rightSpeed = -88;
    DecodeSensorPacket(p.data(), &s);
    EXPECT_EQ(s.speedFrontLeft, 200);
    EXPECT_EQ(s.batVoltage, 255);
    EXPECT_EQ(s.irLeft, 0x81);
    EXPECT_EQ(s.irLeft2, 0x82);
    EXPECT_EQ(s.odometryLeft, 0x04030201);
    EXPECT_EQ(s.speedFrontRight, 1);
    EXPECT_EQ(s.irRight, 0x83);
    EXPECT_EQ(s.irRight2, 0x84);
    EXPECT_EQ(s.odometryRight, -1);
    EXPECT_EQ(s.speedRearLeft, 0);
    EXPECT_EQ(s.speedRearRight, 0);
    EXPECT_EQ(s.leftSpeed, 77);
    EXPECT_EQ(s.rightSpeed, -88);
}

// Each front speed is a little-endian signed 16-bit raw value divided by 5 with truncation toward
// zero, then published as the low byte of that quotient read unsigned.
TEST(DecodeSensorPacket, SpeedsPassThroughOneUnsignedByte) {
    struct Case {
        uint8_t low, high;
        int32_t published;
    };
    const Case cases[] = {
        {0x9C, 0xFF, 236},  // -100 -> -20 -> 236
        {0xE8, 0x03, 200},  // 1000 -> 200
        {0xF9, 0xFF, 255},  // -7 -> -1 -> 255
        {0x00, 0x80, 103},  // -32768 -> -6553 -> 0x67
        {0xFF, 0x7F, 153},  // 32767 -> 6553 -> 0x99
        {0x07, 0x00, 1},
        {0x04, 0x00, 0},    // truncated toward zero
        {0xFC, 0xFF, 0},    // -4 -> 0, not -1
    };
    for (const Case& c : cases) {
        // The same raw value goes into the left field at bytes 0 and 1 and into the right field at
        // bytes 9 and 10, so one case checks both.
        Bytes body(19, 0);
        body[0] = c.low;
        body[1] = c.high;
        body[9] = c.low;
        body[10] = c.high;
        const auto p = SensorPacket(body);
        DromvelSample s{};
        DecodeSensorPacket(p.data(), &s);
        EXPECT_EQ(s.speedFrontLeft, c.published) << std::hex << int(c.low) << " " << int(c.high);
        EXPECT_EQ(s.speedFrontRight, c.published) << std::hex << int(c.low) << " " << int(c.high);
    }
}

TEST(DecodeSensorPacket, BytesSeventeenAndEighteenOnlyChangeTheChecksum) {
    Bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0x00, 0x00};
    const auto a = SensorPacket(body);
    body[17] = 0xAB;
    body[18] = 0xCD;
    const auto b = SensorPacket(body);
    DromvelSample sa{};
    DromvelSample sb{};
    DecodeSensorPacket(a.data(), &sa);
    DecodeSensorPacket(b.data(), &sb);
    // Both samples start zeroed and are compared byte for byte, so any field taking bytes 17 or 18
    // would differ here.
    EXPECT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0);
    // Guards the test: the two packets must really differ, at least in their checksum.
    EXPECT_TRUE(a[19] != b[19] || a[20] != b[20]);
}

}  // namespace
