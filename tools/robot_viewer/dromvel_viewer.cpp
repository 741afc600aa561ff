// dromvel_viewer: shows the robot block's fields live, through DromvelMem
// as any consumer would. On a terminal the picture is redrawn in place about
// ten times a second; otherwise one line is printed per new frame. --once
// prints one snapshot and exits. Ctrl-C (SIGINT) or SIGTERM ends it cleanly.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "robot_library/dromvel_mem.h"
#include "tools/dromvel_fields.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void OnStop(int) { stop_requested = 1; }

struct Snapshot {
    bool connected;
    int frame_id;
    double seconds;
    int fields[13];
};


Snapshot Take() {
    Snapshot s{};
    s.connected = is_dromvel_connected();
    s.frame_id = get_frame_id();
    get_frame_sec(&s.seconds);
    ReadDromvelFields(s.fields);
    return s;
}

void PrintLine(const Snapshot& s) {
    printf("connected %d frame %d seconds %.3f", s.connected ? 1 : 0, s.frame_id, s.seconds);
    for (int i = 0; i < 13; ++i) printf(" %s %d", kDromvelFieldNames[i], s.fields[i]);
    printf("\n");
    fflush(stdout);
}

constexpr int kPictureLines = 16;

void Draw(const Snapshot& s, bool first) {
    if (!first) printf("\033[%dA", kPictureLines);  // back to the top of the picture
    printf("Dromvel block \"DromvelSharedMemoryFile\"   (Ctrl-C ends)\033[K\n");
    printf("  connected %-5s frame id %-10d elapsed %12.3f s\033[K\n", s.connected ? "yes" : "no", s.frame_id,
           s.seconds);
    for (int i = 0; i < 13; ++i) printf("  %-16s %12d\033[K\n", kDromvelFieldNames[i], s.fields[i]);
    printf("\033[K\n");
    fflush(stdout);
}

void SleepMs(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else {
            printf("usage: dromvel_viewer [--once]\n");
            return 2;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (init_shared_memory() == 0) {
        printf("dromvel_viewer: no robot block; is DromvelFeeder running?\n");
        return 1;
    }

    if (once) {
        // Attaching clears the connected flag; give the producer a moment to
        // copy again so the snapshot shows a live frame.
        for (int i = 0; i < 20 && !is_dromvel_connected() && !stop_requested; ++i) SleepMs(50);
        PrintLine(Take());
        stop_shared_memory();
        return 0;
    }

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    bool first = true;
    int last_frame = -2;
    while (!stop_requested) {
        const Snapshot s = Take();
        if (terminal) {
            Draw(s, first);
            first = false;
        } else if (s.frame_id != last_frame) {
            PrintLine(s);
        }
        last_frame = s.frame_id;
        SleepMs(100);
    }
    stop_shared_memory();
    printf("dromvel_viewer: stopped\n");
    return 0;
}
