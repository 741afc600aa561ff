#pragma once
// What the two simulators send, so that a consumer can tell a good sample
// or picture from a damaged one.
#include <cstddef>
#include <string>
#include <vector>

namespace soak {

// The thirteen robot fields in block order (batVoltage .. rightSpeed).
struct RobotFields {
    int values[13];
};

// Whether fields are what DromvelFeeder publishes from robot_simulator's
// answers to its fixed 30/30 command: a new block not copied into yet (all
// zero), no good packet yet (sensor fields 0, speeds 30) or one whole
// answer; never a mix or junk.
bool IsSimulatorSample(const RobotFields& f);

// robot_simulator's answer number k, where it can be told from the fields
// (irLeft = k % 256); -1 for the empty sample.
int AnswerLowByte(const RobotFields& f);

// Checks a delivered picture: starts FF D8, ends FF D9, carries a sequence
// stamp and equals the simulator's picture of that number byte for byte.
// On failure *why says what is wrong; *seq receives the stamp when found.
bool PictureIsIntact(const std::vector<std::string>& pictures, const unsigned char* bytes, int length,
                     unsigned long* seq, std::string* why);

}  // namespace soak
