// A consumer process for the end-to-end tests: attaches to the camera block
// through QebMem, takes COUNT pictures with distinct frame ids and checks
// each byte for byte against the simulator's picture of the same sequence
// number (its base picture with the "seq=" COM segment after the start
// marker). With --suffix a picture may carry bytes before it (a start
// marker in garbage between parts), so only its end must match.
//
//   qeb_picture_checker PICTURES_DIR COUNT TIMEOUT_MS [--suffix]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera_library/qeb_mem.h"
#include "tools/camera_simulator/simulator_pictures.h"

namespace {

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::vector<std::string> pictures = camera_sim::LoadPictures(argv[1]);
    const int count = atoi(argv[2]);
    const long long end = NowMs() + atoi(argv[3]);
    const bool suffix = argc > 4 && strcmp(argv[4], "--suffix") == 0;
    if (pictures.empty()) return 2;

    int id = -1;
    while ((id = attach_qebclient_sm()) == -1) {
        if (NowMs() > end) {
            printf("no camera block\n");
            return 1;
        }
        timespec ts{0, 10000000};
        nanosleep(&ts, nullptr);
    }
    auto frame = std::make_unique<unsigned char[]>(QEB_JPEG_FRAME_SIZE);
    int checked = 0;
    int last_id = 0;
    while (checked < count && NowMs() < end) {
        const int before = get_qebclient_frame_id();
        if (before <= last_id) {
            timespec ts{0, 1000000};
            nanosleep(&ts, nullptr);
            continue;
        }
        copy_jpeg_data(frame.get());
        if (get_qebclient_frame_id() != before) continue;  // overwritten while copying: take the next
        int length = 0;
        memcpy(&length, frame.get(), 4);
        if (length < 4 || length > QEB_JPEG_FRAME_SIZE - 4) {
            printf("frame %d: length %d\n", before, length);
            return 1;
        }
        const std::string got(reinterpret_cast<const char*>(frame.get() + 4), static_cast<size_t>(length));
        const size_t at = got.find("seq=");
        if (at == std::string::npos) {
            printf("frame %d: no sequence stamp\n", before);
            return 1;
        }
        const std::string want =
            camera_sim::PictureFor(pictures, strtoul(got.c_str() + at + 4, nullptr, 10), suffix ? 0 : got.size());
        const bool ok = suffix ? got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0 &&
                                     got.compare(0, 2, "\xFF\xD8") == 0
                               : got == want;
        if (!ok) {
            printf("frame %d: %d bytes differ from the picture sent\n", before, length);
            return 1;
        }
        last_id = before;
        ++checked;
    }
    printf("checked %d pictures\n", checked);
    return checked == count ? 0 : 1;
}
