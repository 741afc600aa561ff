// qeb_snapshot: saves the newest whole camera picture to a file and prints
// its frame id, length, elapsed seconds, age and producer session. Reads
// through the consumer library DromvelQeb, so a saved picture is never a mix
// of two; says so when no producer publishes into the block any more.
//
//   qeb_snapshot [--out PATH] [--watch N] [--stale-after S]
//
// --watch N repeats N times, about once a second (0: until Ctrl-C). A live
// producer whose newest picture is older than S seconds is said to be stale.
#include <dromvel_qeb.hpp>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/sleep.h"
#include "platform/stop_signal.h"
#include "platform/terminal.h"
#include "program_version.h"

namespace {

using dromvel_qeb::CameraBlock;
using dromvel_qeb::Picture;
using dromvel_qeb::Status;

volatile sig_atomic_t interrupted = 0;

void OnInterrupt() { interrupted = 1; }

// How long a live producer that has not copied a whole picture yet is given.
constexpr std::chrono::seconds kFirstPictureWait(2);
// Twenty-five of the camera's 25 pictures a second.
double stale_after = 1.0;

const char* kUsage =
    "usage: qeb_snapshot [--out PATH] [--watch N] [--stale-after S]\n"
    "Saves the newest whole picture of the camera block \"QEBClientSharedMemoryFile\" and prints\n"
    "its frame id, length, elapsed seconds, age and producer session.\n"
    "  --out PATH   the file to write (default newest.jpg)\n"
    "  --watch N    N pictures, about one a second (0: until Ctrl-C); waits for the block\n"
    "               when no producer has made it yet\n"
    "  --stale-after S  a live producer whose newest picture is older than S seconds is\n"
    "               said to be stale (default 1; decimals allowed); the picture is saved\n"
    "  --help       this text\n"
    "  --version    the version of this build\n";

bool ParseCount(const char* text, long* count) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1000000) return false;
    *count = value;
    return true;
}

bool ParseSeconds(const char* text, double* seconds) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0 || value > 1e10) return false;
    *seconds = value;
    return true;
}

bool WriteFile(const char* path, const Picture& picture) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::printf("cannot write %s: %s\n", path, std::strerror(errno));
        return false;
    }
    const auto length = static_cast<std::size_t>(picture.length);
    const bool written = std::fwrite(picture.jpeg, 1, length, file) == length;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::printf("cannot write %s\n", path);
        return false;
    }
    return true;
}

bool SaveOne(const CameraBlock& camera, Picture* picture, const char* out_path) {
    Status status = camera.read(*picture);
    if (status == Status::none && camera.producer_alive()) status = camera.wait(kFirstPictureWait, *picture);
    const bool alive = camera.producer_alive();
    if (status != Status::ok) {
        if (status != Status::none) {
            std::printf("Camera block: %s\n", dromvel_qeb::text(status));
        } else if (alive) {
            std::printf("No whole picture in the camera block yet\n");
        } else {
            std::printf("No whole picture in the camera block, and no producer publishes into it "
                        "(is QebFeeder running?)\n");
        }
        return false;
    }
    if (!alive) {
        std::printf("No producer publishes into the camera block (is QebFeeder running?); saving its last picture\n");
    } else if (dromvel_qeb::age(picture->stamp) > stale_after) {
        std::printf("Stale: the camera producer runs, but its newest picture is older than %g s (is the camera "
                    "sending?)\n",
                    stale_after);
    }
    if (!WriteFile(out_path, *picture)) return false;
    std::printf("frame %d, length %d, elapsed %.6f s, age %.3f s, session %" PRIu64 " -> %s\n",
                picture->stamp.frame_id, picture->length, picture->stamp.elapsed, dromvel_qeb::age(picture->stamp),
                picture->stamp.session, out_path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    platform::UseLineBufferedOutput(stdout);
    const char* out_path = "newest.jpg";
    long watch = -1;  // -1: one picture
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s", kUsage);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("qeb_snapshot %s\n", DQ_PROGRAM_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out_path = argv[++i];
        } else if (std::strcmp(argv[i], "--watch") == 0 && i + 1 < argc && ParseCount(argv[i + 1], &watch)) {
            ++i;
        } else if (std::strcmp(argv[i], "--stale-after") == 0 && i + 1 < argc &&
                   ParseSeconds(argv[i + 1], &stale_after)) {
            ++i;
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return 1;
        }
    }

    platform::OnStopSignal(OnInterrupt);  // Ctrl-C ends the pause, and the wait for the block

    // A plain snapshot answers at once; --watch waits for a producer that
    // has not started yet, in slices so that Ctrl-C is seen.
    constexpr std::chrono::milliseconds kOpenSlice(250);
    auto opened = watch < 0 ? CameraBlock::open() : CameraBlock::open_wait(kOpenSlice);
    if (watch >= 0 && opened.status == Status::no_block) {
        std::printf("Waiting for the camera block \"QEBClientSharedMemoryFile\" to appear (start QebFeeder)\n");
        while (opened.status == Status::no_block && !interrupted) opened = CameraBlock::open_wait(kOpenSlice);
        if (interrupted) return 0;
    }
    if (opened.status == Status::no_block) {
        std::printf("No camera block to attach to (is QebFeeder running?)\n");
        return 1;
    }
    if (!opened) {
        char why[512];
        CameraBlock::problem(opened.status, why, sizeof why);
        std::printf("Camera block: %s\n", why);
        return 1;
    }

    auto picture = std::make_unique<Picture>();  // about 100 KB: not on the stack
    const long rounds = watch < 0 ? 1 : watch;   // 0: until Ctrl-C
    bool ok = true;
    for (long round = 0; !interrupted && (rounds == 0 || round < rounds); ++round) {
        if (round > 0) {
            platform::SleepMs(1000);
            if (interrupted) break;
        }
        ok = SaveOne(opened.block, picture.get(), out_path) && ok;
    }
    return ok ? 0 : 1;
}
