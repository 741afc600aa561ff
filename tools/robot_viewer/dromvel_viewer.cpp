// dromvel_viewer: shows the robot block live through the consumer library
// DromvelQeb: whole samples only, whether a live producer publishes, the
// session of the producer that made the sample and its age. On a terminal
// the picture is redrawn in place, at most ten times a second; otherwise one
// line is printed per new sample. --once prints the newest sample and exits.
// Ctrl-C (SIGINT) or SIGTERM ends it.
#include <dromvel_qeb.hpp>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/sleep.h"
#include "platform/stop_signal.h"
#include "platform/terminal.h"
#include "tools/dromvel_field_names.h"

namespace {

using dromvel_qeb::RobotBlock;
using dromvel_qeb::RobotSample;
using dromvel_qeb::Status;

volatile sig_atomic_t stop_requested = 0;

void OnStop() { stop_requested = 1; }

// The fields of a sample in the order of kDromvelFieldNames.
constexpr int32_t RobotSample::*kFields[kDromvelFieldCount] = {
    &RobotSample::batVoltage,   &RobotSample::speedFrontLeft, &RobotSample::speedRearLeft,
    &RobotSample::speedFrontRight, &RobotSample::speedRearRight, &RobotSample::irLeft,
    &RobotSample::irRight,      &RobotSample::irLeft2,        &RobotSample::irRight2,
    &RobotSample::odometryLeft, &RobotSample::odometryRight,  &RobotSample::leftSpeed,
    &RobotSample::rightSpeed};

// Each wait ends after this long so that a stop request, a producer that
// went away and the growing age are seen.
constexpr std::chrono::milliseconds kWaitSlice(250);
// How long --once waits for a first whole sample from a live producer.
constexpr std::chrono::seconds kOnceWait(1);
// Redraws on a terminal at most this often.
constexpr long kRedrawMs = 100;

constexpr const char* kNoProducer = "no producer publishes into the robot block (is DromvelFeeder running?)";
constexpr const char* kNothingWhole = "no whole sample yet";

const char* kUsage =
    "usage: dromvel_viewer [--once]\n"
    "Shows the robot block \"DromvelSharedMemoryFile\" live: whether a producer publishes,\n"
    "the newest whole sample's frame id, elapsed seconds, session, age and 13 fields.\n"
    "Without --once it waits for the block when no producer has made it yet.\n"
    "  --once   print the newest sample on one line and exit (1 when there is none)\n"
    "  --help   this text\n";

// What to say about the block now; null when all is well.
const char* Note(bool alive, bool have) {
    if (!alive) return kNoProducer;
    if (!have) return kNothingWhole;
    return nullptr;
}

void PrintLine(const RobotSample& s, bool alive) {
    printf("connected %d frame %d seconds %.3f session %" PRIu64 " age %.3f", alive ? 1 : 0, s.stamp.frame_id,
           s.stamp.elapsed, s.stamp.session, dromvel_qeb::age(s.stamp));
    for (int i = 0; i < kDromvelFieldCount; ++i) printf(" %s %d", kDromvelFieldNames[i], s.*kFields[i]);
    printf("\n");
}

constexpr int kPictureLines = 18;

void Draw(const RobotSample& s, bool have, bool alive, bool first) {
    if (!first) printf("\033[%dA", kPictureLines);  // back to the top of the picture
    printf("Dromvel block \"DromvelSharedMemoryFile\"   (Ctrl-C ends)\033[K\n");
    printf("  producer %-8s session %" PRIu64 "\033[K\n", alive ? "live" : "stopped", have ? s.stamp.session : 0);
    if (have) {
        printf("  frame id %-10d elapsed %12.3f s   age %.3f s\033[K\n", s.stamp.frame_id, s.stamp.elapsed,
               dromvel_qeb::age(s.stamp));
    } else {
        printf("  frame id -\033[K\n");
    }
    for (int i = 0; i < kDromvelFieldCount; ++i) {
        if (have) {
            printf("  %-16s %12d\033[K\n", kDromvelFieldNames[i], s.*kFields[i]);
        } else {
            printf("  %-16s %12s\033[K\n", kDromvelFieldNames[i], "-");
        }
    }
    const char* note = Note(alive, have);
    printf("  %s\033[K\n\033[K\n", note != nullptr ? note : "");
    fflush(stdout);
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Once(const RobotBlock& robot) {
    RobotSample s{};
    Status status = robot.read(s);
    if (status == Status::none && robot.producer_alive()) status = robot.wait(kOnceWait, s);
    const bool alive = robot.producer_alive();
    if (status == Status::ok) PrintLine(s, alive);
    if (!alive) printf("dromvel_viewer: %s\n", kNoProducer);
    if (status == Status::ok) return 0;
    if (status == Status::none) {
        printf("dromvel_viewer: %s\n", kNothingWhole);
    } else {
        printf("dromvel_viewer: robot block: %s\n", dromvel_qeb::text(status));
    }
    return 1;
}

// Shows each new whole sample until a stop request: waits sleep until the
// producer's next copy.
void Live(const RobotBlock& robot) {
    const bool terminal = platform::OutputIsTerminal();
    RobotSample s{};
    bool have = false;
    bool first = true;
    const char* said = nullptr;  // the note last printed in line mode
    long long drawn_ms = 0;
    while (!stop_requested) {
        RobotSample next{};
        Status status = have ? robot.wait_newer(s.stamp, kWaitSlice, next) : robot.read(next);
        if (!have && status != Status::ok) status = robot.wait(kWaitSlice, next);
        const bool fresh = status == Status::ok;
        if (fresh) {
            s = next;
            have = true;
        }
        const bool alive = robot.producer_alive();
        if (terminal) {
            Draw(s, have, alive, first);
            first = false;
            const long long since = NowMs() - drawn_ms;
            drawn_ms = NowMs();
            // A stop signal ends the pause early: the stop is seen at once.
            if (since < kRedrawMs && !stop_requested) platform::SleepMs(static_cast<int>(kRedrawMs - since));
            continue;
        }
        const char* note = Note(alive, have);
        if (note != said && note != nullptr) printf("dromvel_viewer: %s\n", note);
        said = note;
        if (fresh) PrintLine(s, alive);
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::UseLineBufferedOutput(stdout);
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            printf("%s", kUsage);
            return 0;
        } else {
            printf("%s", kUsage);
            return 2;
        }
    }

    platform::OnStopSignal(OnStop);

    // One shot answers at once; the live view waits for a producer that
    // has not started yet, in slices so that a stop is seen.
    auto opened = once ? RobotBlock::open() : RobotBlock::open_wait(kWaitSlice);
    if (!once && opened.status == Status::no_block) {
        printf("dromvel_viewer: waiting for the robot block \"DromvelSharedMemoryFile\" to appear "
               "(start DromvelFeeder)\n");
        while (opened.status == Status::no_block && !stop_requested) opened = RobotBlock::open_wait(kWaitSlice);
        if (stop_requested) {
            printf("dromvel_viewer: stopped\n");
            return 0;
        }
    }
    if (!opened) {
        char why[512];
        RobotBlock::problem(opened.status, why, sizeof why);
        printf("dromvel_viewer: %s\n", why);
        return 1;
    }
    if (once) return Once(opened.block);
    Live(opened.block);
    printf("dromvel_viewer: stopped\n");
    return 0;
}
