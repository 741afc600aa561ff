#include "tools/soak_consumer/simulator_expectations.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace soak {

namespace {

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
    return k >= 0 && k < 256 && v[kIrRight] == 255 - k && v[kIrLeft2] == (3 * k) % 256 &&
           v[kIrRight2] == (5 * k) % 256 && v[kFrontLeft] == 30 && v[kFrontRight] == 30 && v[kRearLeft] == 0 &&
           v[kRearRight] == 0 && v[kBat] >= 121 && v[kBat] <= 180 && v[kOdoLeft] == v[kOdoRight] &&
           v[kOdoLeft] > 0 && v[kOdoLeft] % 30 == 0;
}

int AnswerLowByte(const RobotFields& f) { return f.values[kOdoLeft] == 0 ? -1 : f.values[kIrLeft]; }

std::vector<std::string> LoadSimulatorPictures(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jpg") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> pictures;
    for (const std::string& n : names) {
        FILE* f = fopen((dir + "/" + n).c_str(), "rb");
        if (f == nullptr) continue;
        std::string bytes;
        char buf[4096];
        size_t r;
        while ((r = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, r);
        fclose(f);
        // The simulator skips what does not start like a JPEG.
        if (bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
            static_cast<unsigned char>(bytes[1]) == 0xD8)
            pictures.push_back(bytes);
    }
    return pictures;
}

std::string SimulatorPicture(const std::vector<std::string>& pictures, unsigned long seq) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "seq=%010lu", seq);
    const std::string& base = pictures[seq % pictures.size()];
    const size_t segment = strlen(stamp) + 2;
    std::string out = base.substr(0, 2);
    out += "\xFF\xFE";
    out.push_back(static_cast<char>(segment >> 8));
    out.push_back(static_cast<char>(segment & 0xFF));
    out += stamp;
    return out + base.substr(2);
}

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
    if (length < 20 || memcmp(bytes + 6, kKey, 4) != 0) {
        *why = "no sequence stamp";
        return false;
    }
    char digits[11] = {};
    memcpy(digits, bytes + 10, 10);
    *seq = strtoul(digits, nullptr, 10);
    if (pictures.empty()) {
        *why = "no pictures to compare with";
        return false;
    }
    const std::string want = SimulatorPicture(pictures, *seq);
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
