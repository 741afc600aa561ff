#include "tools/camera_simulator/simulator_pictures.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace camera_sim {
namespace {

constexpr size_t kSegmentOverhead = 4;       // FF FE and the 16-bit length
// The length counts itself. Kept below 0xFF00, so that its high byte is
// never 0xFF: FF followed by a low byte D9 would end the picture there.
constexpr size_t kLargestPayload = 0xFEFF - 2;

std::string ComSegment(const std::string& payload) {
    const size_t len = payload.size() + 2;
    std::string s = "\xFF\xFE";
    s.push_back(static_cast<char>(len >> 8));
    s.push_back(static_cast<char>(len & 0xFF));
    return s + payload;
}

}  // namespace

std::vector<std::string> LoadPictures(const std::string& dir) {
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
        if (bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
            static_cast<unsigned char>(bytes[1]) == 0xD8)
            pictures.push_back(bytes);
    }
    return pictures;
}

// Filler bytes like entropy-coded JPEG data: random, 0xFF only as FF 00.
// The first byte is never D9: it follows the segment's length, whose low
// byte may be FF.
std::string FillerPayload(size_t n, uint32_t* state) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        *state = *state * 1664525u + 1013904223u;
        const char c = static_cast<char>(*state >> 24);
        if (out.empty() && c == '\xD9') continue;
        if (c == '\xFF') {
            if (out.size() + 2 > n) continue;
            out += "\xFF";
            out.push_back('\0');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string StampedPicture(const std::string& base, unsigned long seq, size_t bytes) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "seq=%010lu", seq);
    std::string out = base.substr(0, 2) + ComSegment(stamp);
    // Segments of filler until the picture is bytes long; sizes too close
    // to fill with a whole segment stay as they are.
    uint32_t state = static_cast<uint32_t>(seq * 2654435761u) ^ static_cast<uint32_t>(bytes);
    for (size_t left = bytes > out.size() + base.size() - 2 ? bytes - (out.size() + base.size() - 2) : 0;
         left >= kSegmentOverhead + 1;) {
        size_t payload = std::min(left - kSegmentOverhead, kLargestPayload);
        if (left - (payload + kSegmentOverhead) > 0 && left - (payload + kSegmentOverhead) < kSegmentOverhead + 1) {
            payload -= kSegmentOverhead + 1;  // leave room for one more whole segment
        }
        out += ComSegment(FillerPayload(payload, &state));
        left -= payload + kSegmentOverhead;
    }
    return out + base.substr(2);
}

std::string PictureFor(const std::vector<std::string>& pictures, unsigned long seq, size_t bytes) {
    return StampedPicture(pictures[seq % pictures.size()], seq, bytes);
}

}  // namespace camera_sim
