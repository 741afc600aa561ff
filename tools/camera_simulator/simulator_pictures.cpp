#include "tools/camera_simulator/simulator_pictures.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>

namespace camera_sim {
namespace {

constexpr int kOversizeFill = 24000;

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

std::string StampedPicture(const std::string& base, unsigned long seq, bool oversize) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "seq=%010lu", seq);
    std::string out = base.substr(0, 2) + ComSegment(stamp);
    if (oversize) out += ComSegment(std::string(kOversizeFill, 'P'));
    return out + base.substr(2);
}

std::string PictureFor(const std::vector<std::string>& pictures, unsigned long seq) {
    return StampedPicture(pictures[seq % pictures.size()], seq, false);
}

}  // namespace camera_sim
