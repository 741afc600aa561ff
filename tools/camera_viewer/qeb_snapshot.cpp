// qeb_snapshot: saves the newest camera picture from the shared block to a
// file and prints its frame id, length and elapsed seconds.
//
//   qeb_snapshot [--out PATH] [--watch N]
//
// --watch N repeats N times, about once a second (0: until Ctrl-C).
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"

namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

unsigned char frame[QEB_JPEG_FRAME_SIZE];  // length, then the JPEG area

void Usage() { std::fprintf(stderr, "usage: qeb_snapshot [--out PATH] [--watch N]\n"); }

bool ParseCount(const char* text, long* count) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1000000) return false;
    *count = value;
    return true;
}

// Copies the newest picture; tries again when the producer replaced it
// during the copy, so that the id printed belongs to the bytes saved.
int CopyNewest() {
    int id = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        id = get_qebclient_frame_id();
        copy_jpeg_data(frame);
        if (get_qebclient_frame_id() == id) break;
    }
    return id;
}

bool SaveOne(const char* out_path) {
    const int id = CopyNewest();
    double seconds = 0.0;
    get_qebclient_frame_sec(&seconds);

    int32_t length = 0;
    std::memcpy(&length, frame, sizeof length);
    if (length < 0 || length > QEB_JPEG_AREA_SIZE) {
        std::printf("JPEG length %d out of range, saving %d bytes\n", length, length < 0 ? 0 : QEB_JPEG_AREA_SIZE);
        length = length < 0 ? 0 : QEB_JPEG_AREA_SIZE;
    }

    FILE* file = std::fopen(out_path, "wb");
    if (file == nullptr) {
        std::printf("cannot write %s: %s\n", out_path, std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(frame + sizeof length, 1, static_cast<std::size_t>(length), file) ==
                         static_cast<std::size_t>(length);
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::printf("cannot write %s\n", out_path);
        return false;
    }
    if (id == -1) {
        std::printf("frame -1 (not connected), length %d, elapsed 0.000000 s -> %s\n", length, out_path);
    } else {
        std::printf("frame %d, length %d, elapsed %.6f s -> %s\n", id, length, seconds, out_path);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* out_path = "newest.jpg";
    long watch = -1;  // -1: one picture
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out_path = argv[++i];
        } else if (std::strcmp(argv[i], "--watch") == 0 && i + 1 < argc) {
            if (!ParseCount(argv[++i], &watch)) {
                Usage();
                return 2;
            }
        } else {
            Usage();
            return 2;
        }
    }

    const int id = attach_qebclient_sm();
    if (id == -1) {
        std::printf("No camera block to attach to (is QebFeeder running?)\n");
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = OnInterrupt;  // no SA_RESTART: Ctrl-C ends the wait
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const long rounds = watch < 0 ? 1 : watch;  // 0: until Ctrl-C
    bool ok = true;
    for (long round = 0; !interrupted && (rounds == 0 || round < rounds); ++round) {
        if (round > 0) {
            struct timespec second = {1, 0};
            nanosleep(&second, nullptr);
            if (interrupted) break;
        }
        ok = SaveOne(out_path) && ok;
    }
    stop_shared_memory(id);
    return ok ? 0 : 1;
}
