// A consumer process for the end-to-end tests: attaches to the camera block
// through the consumer library DromvelQeb, takes COUNT whole pictures with
// distinct frame ids and checks each byte for byte against the simulator's picture of the same sequence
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

#include "consumer_library/dromvel_qeb.h"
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

    // Through the consumer library: only whole pictures, never one that met
    // the producer's copy half way (big pictures make that likely).
    dq_camera* camera = nullptr;
    while (dq_camera_open(&camera) != DQ_OK) {
        if (NowMs() > end) {
            printf("no camera block\n");
            return 1;
        }
        timespec ts{0, 10000000};
        nanosleep(&ts, nullptr);
    }
    auto picture = std::make_unique<dq_picture>();
    int checked = 0;
    uint64_t session = 0;
    int32_t last_id = 0;
    int status = 0;
    while (checked < count && NowMs() < end) {
        if (dq_camera_wait(camera, session, last_id, 0.2, picture.get()) != DQ_OK) continue;
        const int length = picture->length;
        const int id = picture->stamp.frame_id;
        session = picture->stamp.session;
        last_id = id;
        if (length < 4 || length > DQ_JPEG_CAPACITY) {
            printf("frame %d: length %d\n", id, length);
            status = 1;
            break;
        }
        const std::string got(reinterpret_cast<const char*>(picture->jpeg), static_cast<size_t>(length));
        const size_t at = got.find("seq=");
        if (at == std::string::npos) {
            printf("frame %d: no sequence stamp\n", id);
            status = 1;
            break;
        }
        const std::string want =
            camera_sim::PictureFor(pictures, strtoul(got.c_str() + at + 4, nullptr, 10), suffix ? 0 : got.size());
        const bool ok = suffix ? got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0 &&
                                     got.compare(0, 2, "\xFF\xD8") == 0
                               : got == want;
        if (!ok) {
            printf("frame %d: %d bytes differ from the picture sent\n", id, length);
            status = 1;
            break;
        }
        ++checked;
    }
    dq_camera_close(camera);
    if (status != 0) return status;
    printf("checked %d pictures\n", checked);
    return checked == count ? 0 : 1;
}
