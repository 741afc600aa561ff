// Prints the camera's pictures as QebFeeder publishes them and keeps the
// newest one in a file.
//
//   watch_camera [COUNT [FILE]]   COUNT pictures (default: until Ctrl-C),
//                                 the newest saved to FILE (default newest.jpg)
//
// Waits for the camera block when no QebFeeder has made it yet. Ends with
// status 1 when the block cannot be opened (not allowed, say) and for
// arguments it does not understand, 2 when reading the block fails.
#include <dromvel_qeb.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char kUsage[] =
    "usage: watch_camera [COUNT [FILE]]\n"
    "Prints the camera block's pictures as QebFeeder publishes them: COUNT of them, or until\n"
    "Ctrl-C when COUNT is 0 or left out. The newest is saved to FILE (default newest.jpg).\n";

}  // namespace

int main(int argc, char** argv) {
    long count = 0;
    if (argc > 1) {
        char* end = nullptr;
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("watch_camera %d.%d.%d\n", DQ_VERSION_MAJOR, DQ_VERSION_MINOR, DQ_VERSION_PATCH);
            return 0;
        }
        count = std::strtol(argv[1], &end, 10);
        if (argc > 3 || end == argv[1] || *end != '\0' || count < 0) {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    const char* file = argc > 2 ? argv[2] : "newest.jpg";

    auto opened = dromvel_qeb::CameraBlock::open();
    if (opened.status == dromvel_qeb::Status::no_block) {
        std::puts("waiting for the camera block to appear (start QebFeeder)");
        std::fflush(stdout);
        opened = dromvel_qeb::CameraBlock::open_wait(std::chrono::hours(24 * 11));  // as long as it takes
    }
    if (!opened) {
        char why[512];
        dromvel_qeb::CameraBlock::problem(opened.status, why, sizeof why);
        std::fprintf(stderr, "camera block: %s\n", why);
        return 1;
    }
    const dromvel_qeb::CameraBlock& camera = opened.block;
    auto picture = std::make_unique<dromvel_qeb::Picture>();  // 100 KB: not on the stack

    long shown = 0;
    bool have = false;
    while (count == 0 || shown < count) {
        const auto status = have ? camera.wait_newer(picture->stamp, std::chrono::seconds(2), *picture)
                                 : camera.wait(std::chrono::seconds(2), *picture);
        if (status == dromvel_qeb::Status::none) {
            std::puts(camera.producer_alive() ? "no new picture for 2 s" : "no producer publishes; waiting for one");
            std::fflush(stdout);  // each line as it comes, also into a pipe
            continue;
        }
        if (status != dromvel_qeb::Status::ok) {
            std::fprintf(stderr, "camera block: %s\n", dromvel_qeb::text(status));
            return 2;
        }
        have = true;
        ++shown;
        // Older than a second (25 of the camera's pictures): the camera has gone quiet.
        const double age = dromvel_qeb::age(picture->stamp);
        std::printf("picture %d (session %llu) %.3f s, age %.3f s: %d bytes%s\n", picture->stamp.frame_id,
                    static_cast<unsigned long long>(picture->stamp.session), picture->stamp.elapsed, age,
                    picture->length, age > 1.0 ? ", STALE" : "");
        std::fflush(stdout);
        if (FILE* out = std::fopen(file, "wb")) {
            std::fwrite(picture->jpeg, 1, static_cast<size_t>(picture->length), out);
            std::fclose(out);
        }
    }
    return 0;
}
