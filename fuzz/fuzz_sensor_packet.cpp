// Fuzzes the robot wire protocol: any 21 bytes through the sensor packet
// check and decode, and any two speeds through the command packet builder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "robot_producer/wire_protocol.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool IsByte(int32_t v) { return v >= 0 && v <= 255; }

int32_t ReadInt32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// Raw 16-bit speed over 5, truncated, then held in one unsigned byte.
int32_t ExpectedSpeed(const uint8_t* p) {
    const int32_t v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    return static_cast<uint8_t>(v / 5);
}

void CheckSensor(const uint8_t* data, size_t size) {
    // Exactly 21 bytes on the heap: a read past them is an ASan report.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[kSensorPacketSize]);
    std::memset(packet.get(), 0, kSensorPacketSize);
    std::memcpy(packet.get(), data, size < kSensorPacketSize ? size : kSensorPacketSize);
    // A 22nd byte with its low bit set seals the packet with its checksum,
    // so that the decode sees as many inputs as the check.
    if (size > kSensorPacketSize && (data[kSensorPacketSize] & 1) != 0) {
        const uint16_t crc = Crc16(packet.get(), 19);
        packet[19] = static_cast<uint8_t>(crc & 0xFF);
        packet[20] = static_cast<uint8_t>(crc >> 8);
    }

    const bool good = CheckSensorPacket(packet.get());
    const uint16_t received = static_cast<uint16_t>(packet[19] | (packet[20] << 8));
    Require(good == (received == Crc16(packet.get(), 19)));
    if (!good) return;

    DromvelSample sample;
    std::memset(&sample, 0x5A, sizeof sample);  // marks what the decode must not touch
    const int32_t untouched = sample.leftSpeed;
    DecodeSensorPacket(packet.get(), &sample);

    Require(IsByte(sample.batVoltage) && sample.batVoltage == packet[2]);
    Require(IsByte(sample.irLeft) && sample.irLeft == packet[3]);
    Require(IsByte(sample.irLeft2) && sample.irLeft2 == packet[4]);
    Require(IsByte(sample.irRight) && sample.irRight == packet[11]);
    Require(IsByte(sample.irRight2) && sample.irRight2 == packet[12]);
    Require(IsByte(sample.speedFrontLeft) && sample.speedFrontLeft == ExpectedSpeed(packet.get() + 0));
    Require(IsByte(sample.speedFrontRight) && sample.speedFrontRight == ExpectedSpeed(packet.get() + 9));
    Require(sample.speedRearLeft == 0 && sample.speedRearRight == 0);
    Require(sample.odometryLeft == ReadInt32(packet.get() + 5));
    Require(sample.odometryRight == ReadInt32(packet.get() + 13));
    Require(sample.leftSpeed == untouched && sample.rightSpeed == untouched);
}

uint8_t Magnitude(int32_t speed) {
    return static_cast<uint8_t>(speed < 0 ? 0u - static_cast<uint32_t>(speed) : static_cast<uint32_t>(speed));
}

void CheckCommand(const uint8_t* data, size_t size) {
    uint8_t bytes[8] = {};
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    const int32_t left = ReadInt32(bytes);
    const int32_t right = ReadInt32(bytes + 4);

    std::unique_ptr<uint8_t[]> packet(new uint8_t[kCommandPacketSize]);
    BuildCommandPacket(left, right, packet.get());

    Require(packet[0] == 0xFF && packet[1] == 0x07);
    Require(packet[2] == Magnitude(left) && packet[3] == 0);
    Require(packet[4] == Magnitude(right) && packet[5] == 0);
    Require(packet[6] == ((left > 0 ? 0x40 : 0) | (right > 0 ? 0x10 : 0)));
    const uint16_t crc = Crc16(packet.get() + 1, 6);
    Require(packet[7] == (crc & 0xFF) && packet[8] == (crc >> 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckSensor(data, size);
    CheckCommand(data, size);
    return 0;
}
