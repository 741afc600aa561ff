#include "robot_producer/wire_protocol.h"

#include <cstdlib>

namespace {

int32_t ReadInt32(const uint8_t* p) {
    const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

// The robot's raw wheel speed divided by 5. On its way into the record the
// result passes through one unsigned byte, so negative speeds come out as
// 256 minus their magnitude: the robot's consumers expect that.
int32_t DecodeSpeed(const uint8_t* p) {
    int32_t v = p[0] + 256 * p[1];
    if (v > 32767) v -= 65536;
    const int32_t q = v / 5;  // truncates toward zero
    return static_cast<uint8_t>(q);
}

}  // namespace

uint16_t Crc16(const uint8_t* data, uint8_t length) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool lowest = (crc & 1) != 0;
            crc >>= 1;
            if (lowest) crc ^= 0xA001;
        }
    }
    return crc;
}

void BuildCommandPacket(int32_t left, int32_t right, uint8_t packet[kCommandPacketSize]) {
    // Absolute values through int64 so that INT32_MIN has one too.
    packet[0] = 0xFF;
    packet[1] = 0x07;
    packet[2] = static_cast<uint8_t>(std::llabs(static_cast<long long>(left)));
    packet[3] = 0;
    packet[4] = static_cast<uint8_t>(std::llabs(static_cast<long long>(right)));
    packet[5] = 0;
    packet[6] = static_cast<uint8_t>((left > 0 ? 0x40 : 0) | (right > 0 ? 0x10 : 0));
    const uint16_t crc = Crc16(packet + 1, 6);
    packet[7] = static_cast<uint8_t>(crc & 0xFF);
    packet[8] = static_cast<uint8_t>(crc >> 8);
}

bool CheckSensorPacket(const uint8_t packet[kSensorPacketSize]) {
    const uint16_t received = static_cast<uint16_t>(packet[19] + 256 * packet[20]);
    return received == Crc16(packet, 19);
}

void DecodeSensorPacket(const uint8_t packet[kSensorPacketSize], DromvelSample* sample) {
    sample->batVoltage = packet[2];
    sample->irLeft = packet[3];
    sample->irLeft2 = packet[4];
    sample->irRight = packet[11];
    sample->irRight2 = packet[12];
    sample->odometryLeft = ReadInt32(packet + 5);
    sample->odometryRight = ReadInt32(packet + 13);
    sample->speedFrontLeft = DecodeSpeed(packet + 0);
    sample->speedFrontRight = DecodeSpeed(packet + 9);
    sample->speedRearLeft = 0;
    sample->speedRearRight = 0;
}
