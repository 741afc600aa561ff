#pragma once
// Bytes exchanged with the Dromvel robot: a 9-byte command packet out, a
// 21-byte sensor packet back, both closed by a CRC-16/MODBUS checksum.
// Pure functions over byte buffers; no input or output.
#include <cstdint>

#include "common/dromvel_block.h"

constexpr int kCommandPacketSize = 9;
constexpr int kSensorPacketSize = 21;

// CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF, no final XOR).
uint16_t Crc16(const uint8_t* data, uint8_t length);

// Fills packet with the command for the two wheel speeds.
void BuildCommandPacket(int32_t left, int32_t right, uint8_t packet[kCommandPacketSize]);

// True when bytes 19 and 20 hold the checksum of bytes 0 to 18.
bool CheckSensorPacket(const uint8_t packet[kSensorPacketSize]);

// Writes the eleven sensor fields of sample; leftSpeed and rightSpeed stay.
void DecodeSensorPacket(const uint8_t packet[kSensorPacketSize], DromvelSample* sample);
