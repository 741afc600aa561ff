/*
 * Decides whether a robot sample or a delivered picture matches what the simulators produce.
 * IsSimulatorSample accepts all-zero fields, 30/30 speeds with zero sensors, or an answer whose IR
 * fields all derive from k in irLeft. PictureIsIntact checks JPEG markers, reads the sequence
 * stamp, then compares the bytes with camera_sim::PictureFor for that stamp and length.
 */
#include "tools/soak_consumer/simulator_expectations.h"

#include "tools/camera_simulator/simulator_pictures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace soak {

namespace {

// Indices into RobotFields::values in block order; kBat through kOdoRight are the sensor fields
// that must all be zero for the empty cases.
enum Field { kBat, kFrontLeft, kRearLeft, kFrontRight, kRearRight, kIrLeft, kIrRight, kIrLeft2, kIrRight2,
             kOdoLeft, kOdoRight, kLeftSpeed, kRightSpeed };

}  // namespace

bool IsSimulatorSample(const RobotFields& f) {
    const int* v = f.values;
    bool empty = true;
    for (int i = kBat; i <= kOdoRight; ++i) empty = empty && v[i] == 0;
    if (empty && v[kLeftSpeed] == 0 && v[kRightSpeed] == 0) return true;  // a new block, never copied into
    if (v[kLeftSpeed] != 30 || v[kRightSpeed] != 30) return false;
    if (empty) return true;
    const int k = v[kIrLeft];
    // Example: k=10 needs irRight 245, irLeft2 30 and irRight2 50, with equal odometers that are
    // positive multiples of 30.
    return k >= 0 && k < 256 && v[kIrRight] == 255 - k && v[kIrLeft2] == (3 * k) % 256 &&
           v[kIrRight2] == (5 * k) % 256 && v[kFrontLeft] == 30 && v[kFrontRight] == 30 && v[kRearLeft] == 0 &&
           v[kRearRight] == 0 && v[kBat] >= 121 && v[kBat] <= 180 && v[kOdoLeft] == v[kOdoRight] &&
           v[kOdoLeft] > 0 && v[kOdoLeft] % 30 == 0;
}

// An answer always has odoLeft above zero, so zero here means one of the empty samples.
int AnswerLowByte(const RobotFields& f) { return f.values[kOdoLeft] == 0 ? -1 : f.values[kIrLeft]; }

bool PictureIsIntact(const std::vector<std::string>& pictures, const unsigned char* bytes, int length,
                     unsigned long* seq, std::string* why) {
    if (length < 4 || length > 100004) {
        *why = "length " + std::to_string(length);
        return false;
    }
    if (bytes[0] != 0xFF || bytes[1] != 0xD8) {
        *why = "no start marker";
        return false;
    }
    if (bytes[length - 2] != 0xFF || bytes[length - 1] != 0xD9) {
        *why = "no end marker";
        return false;
    }
    // The stamp sits right after the start marker and the segment header.
    static const char kKey[] = "seq=";
    // At least 20 bytes keeps the key at 6..9 and the ten digits at 10..19 inside the buffer.
    if (length < 20 || memcmp(bytes + 6, kKey, 4) != 0) {
        *why = "no sequence stamp";
        return false;
    }
    // The eleventh byte stays zero, so strtoul stops even when all ten bytes are digits.
    char digits[11] = {};
    memcpy(digits, bytes + 10, 10);
    *seq = strtoul(digits, nullptr, 10);
    if (pictures.empty()) {
        *why = "no pictures to compare with";
        return false;
    }
    const std::string want = camera_sim::PictureFor(pictures, *seq, static_cast<size_t>(length));
    if (static_cast<int>(want.size()) != length) {
        *why = "length " + std::to_string(length) + " instead of " + std::to_string(want.size());
        return false;
    }
    if (memcmp(want.data(), bytes, want.size()) != 0) {
        *why = "bytes differ from the picture sent";
        return false;
    }
    return true;
}

}  // namespace soak
