// soak_consumer: one consumer process that reads both blocks, as an
// application linking DromvelMem and QebMem would, and checks what it reads.
//
//   soak_consumer [--seconds N] [--pictures DIR] [--blocks robot|camera|both]
//                 [--allow-restarts]                read continuously
//   soak_consumer --once                            attach, read once, leave
//
// Continuous mode polls both blocks until N seconds have passed (0: until
// SIGINT or SIGTERM). Robot frame ids must never go down and every sample
// must be a whole simulator answer. Every new camera picture is copied out
// and compared byte for byte with the simulator's picture of its sequence
// number. It prints its figures at the end; status 1 on any violation or
// when a block never published anything. With --allow-restarts a frame id
// that goes down counts as a producer restart instead of a violation.
//
// Once mode attaches to both blocks, checks one read of each (frame id
// positive once connected, JPEG length within the area and a picture that
// starts FF D8) and detaches; status 1 when an attach or a check fails.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera_library/qeb_mem.h"
#include "robot_library/dromvel_mem.h"
#include "tools/camera_simulator/simulator_pictures.h"
#include "tools/dromvel_fields.h"
#include "tools/soak_consumer/simulator_expectations.h"
#include "program_version.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
bool use_robot = true;
bool use_camera = true;
bool allow_restarts = false;

void OnStop(int) { stop_requested = 1; }

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void PauseMs(int ms) {
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// One robot read that belongs to a single copy: the frame id is read before
// and after the fields and must not change in between.
bool ReadRobot(int* frame_id, soak::RobotFields* f) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int before = get_frame_id();
        ReadDromvelFields(f->values);
        if (get_frame_id() == before) {
            *frame_id = before;
            return true;
        }
    }
    return false;
}

// Both blocks, retried for up to wait_ms while their producers start.
bool Attach(int wait_ms) {
    const long long end = NowMs() + wait_ms;
    bool robot = !use_robot;
    bool camera = !use_camera;
    while (!stop_requested) {
        if (!robot) robot = init_shared_memory() == 1;
        if (!camera) camera = attach_qebclient_sm() != -1;
        if ((robot && camera) || NowMs() >= end) break;
        PauseMs(20);
    }
    if (!robot) printf("soak_consumer: cannot attach the robot block\n");
    if (!camera) printf("soak_consumer: cannot attach the camera block\n");
    fflush(stdout);
    return robot && camera;
}

int Once() {
    if (!Attach(0)) return 1;
    int status = 0;
    // Attaching cleared the robot's connected flag; the next copy sets it.
    const long long end = NowMs() + 500;
    while (!is_dromvel_connected() && NowMs() < end) PauseMs(1);
    int frame_id = -1;
    soak::RobotFields fields{};
    if (!ReadRobot(&frame_id, &fields) || (is_dromvel_connected() && frame_id <= 0) ||
        !soak::IsSimulatorSample(fields)) {
        printf("soak_consumer: robot read failed: frame %d\n", frame_id);
        status = 1;
    }
    const int camera_id = get_qebclient_frame_id();
    const int length = get_jpeg_length();
    const unsigned char* data = get_jpeg_data();
    if ((is_qebclient_connected() && camera_id <= 0) || length < 0 || length > QEB_JPEG_AREA_SIZE ||
        data == nullptr || (length > 0 && (data[0] != 0xFF || data[1] != 0xD8))) {
        printf("soak_consumer: camera read failed: frame %d length %d\n", camera_id, length);
        status = 1;
    }
    stop_shared_memory();  // the robot block; the camera block goes with the process
    if (status == 0) printf("soak_consumer: once ok\n");
    return status;
}

struct Figures {
    long robot_reads = 0;
    long robot_frames = 0;       // distinct frame ids seen
    int robot_first = -1;
    int robot_last = -1;
    long robot_decreases = 0;
    long robot_restarts = 0;
    long robot_bad_samples = 0;
    long camera_frames = 0;      // distinct frame ids seen
    int camera_first = -1;
    int camera_last = -1;
    long camera_decreases = 0;
    long camera_restarts = 0;
    long pictures_checked = 0;
    long pictures_intact = 0;
    long pictures_torn = 0;      // overwritten while being copied: not judged
};

void PollRobot(Figures* f) {
    int frame_id = -1;
    soak::RobotFields fields{};
    if (!ReadRobot(&frame_id, &fields) || frame_id == -1) return;
    ++f->robot_reads;
    if (!soak::IsSimulatorSample(fields)) {
        // A read that met the producer's copy half way passes the frame id
        // check (the id is written first): judge the sample once the copy
        // has surely ended.
        PauseMs(5);
        int again = -1;
        if (ReadRobot(&again, &fields) && again == frame_id && !soak::IsSimulatorSample(fields)) {
            if (f->robot_bad_samples++ < 5) printf("robot frame %d: not a whole simulator sample\n", frame_id);
        }
    }
    if (frame_id == f->robot_last) return;
    if (frame_id < f->robot_last && allow_restarts) {
        ++f->robot_restarts;
    } else if (frame_id < f->robot_last) {
        if (f->robot_decreases++ < 5) printf("robot frame id went from %d to %d\n", f->robot_last, frame_id);
    }
    if (f->robot_first == -1) f->robot_first = frame_id;
    f->robot_last = frame_id;
    ++f->robot_frames;
}

bool IntactCopy(const std::vector<std::string>& pictures, const unsigned char* frame, unsigned long* seq,
                std::string* why) {
    int length = 0;
    memcpy(&length, frame, sizeof length);
    return soak::PictureIsIntact(pictures, frame + 4, length, seq, why);
}

void PollCamera(Figures* f, const std::vector<std::string>& pictures, unsigned char* frame) {
    const int before = get_qebclient_frame_id();
    if (before == -1 || before == f->camera_last) return;
    copy_jpeg_data(frame);
    if (get_qebclient_frame_id() != before) {
        ++f->pictures_torn;  // the producer copied meanwhile: take the next one
        return;
    }
    if (before < f->camera_last && allow_restarts) {
        ++f->camera_restarts;
    } else if (before < f->camera_last) {
        if (f->camera_decreases++ < 5) printf("camera frame id went from %d to %d\n", f->camera_last, before);
    }
    if (f->camera_first == -1) f->camera_first = before;
    f->camera_last = before;
    ++f->camera_frames;

    ++f->pictures_checked;
    unsigned long seq = 0;
    std::string why;
    if (IntactCopy(pictures, frame, &seq, &why)) {
        ++f->pictures_intact;
        return;
    }
    // The frame id is written at the start of the producer's copy, so a copy
    // still under way passes the id check above. Only a picture that is
    // still wrong once the producer's copy has surely ended is damaged.
    PauseMs(20);
    if (get_qebclient_frame_id() == before) {
        copy_jpeg_data(frame);
        if (get_qebclient_frame_id() == before && !IntactCopy(pictures, frame, &seq, &why)) {
            if (f->pictures_checked - f->pictures_intact <= 5)
                printf("camera frame %d (seq %lu): %s\n", before, seq, why.c_str());
            return;
        }
    }
    --f->pictures_checked;
    ++f->pictures_torn;
}

int Continuous(int seconds, const std::vector<std::string>& pictures) {
    if (!Attach(10000)) return 1;
    auto frame = std::make_unique<unsigned char[]>(QEB_JPEG_FRAME_SIZE);
    Figures f;
    const long long end = seconds > 0 ? NowMs() + seconds * 1000LL : -1;
    printf("soak_consumer: reading\n");
    fflush(stdout);
    while (!stop_requested && (end < 0 || NowMs() < end)) {
        if (use_robot) PollRobot(&f);
        if (use_camera) PollCamera(&f, pictures, frame.get());
        PauseMs(1);
    }
    if (use_robot) stop_shared_memory();

    const bool robot_ok =
        !use_robot || (f.robot_decreases == 0 && f.robot_bad_samples == 0 && f.robot_frames > 0);
    const bool camera_ok = !use_camera || (f.camera_decreases == 0 && f.pictures_checked > 0 &&
                                           f.pictures_intact == f.pictures_checked);
    if (use_robot) {
        printf("robot frames seen %ld (ids %d to %d), reads %ld, bad samples %ld\n", f.robot_frames, f.robot_first,
               f.robot_last, f.robot_reads, f.robot_bad_samples);
        printf("robot frame ids strictly increasing: %s\n", f.robot_decreases == 0 ? "yes" : "no");
        if (allow_restarts) printf("robot producer restarts seen %ld\n", f.robot_restarts);
    }
    if (use_camera) {
        printf("camera frames seen %ld (ids %d to %d)\n", f.camera_frames, f.camera_first, f.camera_last);
        printf("camera frame ids strictly increasing: %s\n", f.camera_decreases == 0 ? "yes" : "no");
        if (allow_restarts) printf("camera producer restarts seen %ld\n", f.camera_restarts);
        printf("pictures checked %ld, intact %ld, torn while copying (not judged) %ld\n", f.pictures_checked,
               f.pictures_intact, f.pictures_torn);
    }
    printf("soak_consumer: %s\n", robot_ok && camera_ok ? "ok" : "FAILED");
    return robot_ok && camera_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGINT, OnStop);
    signal(SIGTERM, OnStop);
    int seconds = 0;
    bool once = false;
    std::string pictures_dir = SOAK_PICTURES_DIR;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("soak_consumer %s\n", DQ_PROGRAM_VERSION);
            return 0;
        }
        if (strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) {
            pictures_dir = argv[++i];
        } else if (strcmp(argv[i], "--allow-restarts") == 0) {
            allow_restarts = true;
        } else if (strcmp(argv[i], "--blocks") == 0 && i + 1 < argc &&
                   (strcmp(argv[i + 1], "robot") == 0 || strcmp(argv[i + 1], "camera") == 0 ||
                    strcmp(argv[i + 1], "both") == 0)) {
            const char* which = argv[++i];
            use_robot = strcmp(which, "camera") != 0;
            use_camera = strcmp(which, "robot") != 0;
        } else {
            fprintf(stderr, "usage: soak_consumer [--seconds N] [--pictures DIR] [--blocks robot|camera|both] "
                            "[--allow-restarts] | --once | --version\n");
            return 1;
        }
    }
    if (once) return Once();
    const std::vector<std::string> pictures = camera_sim::LoadPictures(pictures_dir);
    if (pictures.empty()) {
        printf("soak_consumer: no pictures in %s\n", pictures_dir.c_str());
        return 1;
    }
    return Continuous(seconds, pictures);
}
