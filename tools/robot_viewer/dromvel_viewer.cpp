// dromvel_viewer: shows the robot block live through the consumer library
// DromvelQeb: whole samples only, whether a live producer publishes, the
// session of the producer that made the sample and its age. On a terminal
// the picture is redrawn in place, at most ten times a second; otherwise one
// line is printed per new sample. --once prints the newest sample and exits.
// A live producer whose newest sample, or newest sample measured from a good
// answer of the robot, is older than --stale-after seconds is called stale.
// Ctrl-C (SIGINT) or SIGTERM ends it.
#include <dromvel_qeb.hpp>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/sleep.h"
#include "platform/stop_signal.h"
#include "platform/terminal.h"
#include "tools/dromvel_field_names.h"
#include "program_version.h"

namespace {

using dromvel_qeb::Origin;
using dromvel_qeb::RobotBlock;
using dromvel_qeb::RobotOrigin;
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
// --once on a stale producer.
constexpr int kStaleStatus = 3;
// Twenty of the robot's 50 samples a second.
constexpr double kDefaultStaleAfter = 1.0;

double stale_after = kDefaultStaleAfter;
char stale_note[160];

const char* kUsage =
    "usage: dromvel_viewer [--once] [--stale-after S]\n"
    "Shows the robot block \"DromvelSharedMemoryFile\" live: whether a producer publishes,\n"
    "the newest whole sample's frame id, elapsed seconds, session, age and 13 fields, and\n"
    "whether it was measured from a good answer of the robot or repeats the last one.\n"
    "Without --once it waits for the block when no producer has made it yet.\n"
    "  --once           print the newest sample on one line and exit: 0, 1 when there is\n"
    "                   none, 3 when the producer is stale\n"
    "  --stale-after S  a live producer whose newest (measured) sample is older than S\n"
    "                   seconds is stale (default 1; decimals allowed)\n"
    "  --help           this text\n"
    "  --version        the version of this build\n";

bool ParseSeconds(const char* text, double* seconds) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0 || value > 1e10) return false;
    *seconds = value;
    return true;
}

// The sample (or, told by the producer, the newest measured one) is older
// than the limit, or the session has measured none.
bool Stale(const RobotSample& s, const RobotOrigin& o) {
    if (dromvel_qeb::age(s.stamp) > stale_after) return true;
    if (dromvel_qeb::origin_of(o) == Origin::unknown) return false;
    return o.measured.session == 0 || dromvel_qeb::age(o.measured) > stale_after;
}

// What to say about the block now; null when all is well.
const char* Note(bool alive, bool have, bool stale) {
    if (!alive) return kNoProducer;
    if (!have) return kNothingWhole;
    if (stale) return stale_note;
    return nullptr;
}

void PrintLine(const RobotSample& s, const RobotOrigin& o, bool alive) {
    printf("connected %d frame %d seconds %.3f session %" PRIu64 " age %.3f", alive ? 1 : 0, s.stamp.frame_id,
           s.stamp.elapsed, s.stamp.session, dromvel_qeb::age(s.stamp));
    for (int i = 0; i < kDromvelFieldCount; ++i) printf(" %s %d", kDromvelFieldNames[i], s.*kFields[i]);
    // Only a producer that tells it: lines of other producers stay as they were.
    if (dromvel_qeb::origin_of(o) != Origin::unknown) {
        printf(" origin %s measured_age ", dromvel_qeb::origin_of(o) == Origin::measured ? "measured" : "repeated");
        if (o.measured.session != 0) {
            printf("%.3f", dromvel_qeb::age(o.measured));
        } else {
            printf("-");
        }
    }
    printf("\n");
}

constexpr int kPictureLines = 18;

void Draw(const RobotSample& s, const RobotOrigin& o, bool have, bool alive, bool first) {
    if (!first) printf("\033[%dA", kPictureLines);  // back to the top of the picture
    printf("Dromvel block \"DromvelSharedMemoryFile\"   (Ctrl-C ends)\033[K\n");
    printf("  producer %-8s session %" PRIu64 "\033[K\n", alive ? "live" : "stopped", have ? s.stamp.session : 0);
    if (have) {
        printf("  frame id %-10d elapsed %12.3f s   age %.3f s", s.stamp.frame_id, s.stamp.elapsed,
               dromvel_qeb::age(s.stamp));
        if (dromvel_qeb::origin_of(o) == Origin::repeated) printf("   REPEATED");
        if (dromvel_qeb::origin_of(o) != Origin::unknown && o.measured.session != 0) {
            printf("   measured %.3f s ago", dromvel_qeb::age(o.measured));
        }
        printf("\033[K\n");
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
    const char* note = Note(alive, have, have && Stale(s, o));
    printf("  %s\033[K\n\033[K\n", note != nullptr ? note : "");
    fflush(stdout);
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Once(const RobotBlock& robot) {
    RobotSample s{};
    RobotOrigin o{};
    Status status = dromvel_qeb::read(robot, s, o);
    if (status == Status::none && robot.producer_alive()) status = dromvel_qeb::wait(robot, kOnceWait, s, o);
    const bool alive = robot.producer_alive();
    if (status == Status::ok) PrintLine(s, o, alive);
    if (!alive) printf("dromvel_viewer: %s\n", kNoProducer);
    if (status == Status::ok && alive && Stale(s, o)) {
        printf("dromvel_viewer: %s\n", stale_note);
        return kStaleStatus;
    }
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
    RobotOrigin o{};
    bool have = false;
    bool first = true;
    const char* said = nullptr;  // the note last printed in line mode
    long long drawn_ms = 0;
    while (!stop_requested) {
        RobotSample next{};
        RobotOrigin next_origin{};
        Status status = have ? dromvel_qeb::wait_newer(robot, s.stamp, kWaitSlice, next, next_origin)
                             : dromvel_qeb::read(robot, next, next_origin);
        if (!have && status != Status::ok) status = dromvel_qeb::wait(robot, kWaitSlice, next, next_origin);
        const bool fresh = status == Status::ok;
        if (fresh) {
            s = next;
            o = next_origin;
            have = true;
        }
        const bool alive = robot.producer_alive();
        if (terminal) {
            Draw(s, o, have, alive, first);
            first = false;
            const long long since = NowMs() - drawn_ms;
            drawn_ms = NowMs();
            // A stop signal ends the pause early: the stop is seen at once.
            if (since < kRedrawMs && !stop_requested) platform::SleepMs(static_cast<int>(kRedrawMs - since));
            continue;
        }
        const char* note = Note(alive, have, have && Stale(s, o));
        if (note != said && note != nullptr) printf("dromvel_viewer: %s\n", note);
        said = note;
        if (fresh) PrintLine(s, o, alive);
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::UseLineBufferedOutput(stdout);
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (std::strcmp(argv[i], "--stale-after") == 0 && i + 1 < argc &&
                   ParseSeconds(argv[i + 1], &stale_after)) {
            ++i;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            printf("%s", kUsage);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            printf("dromvel_viewer %s\n", DQ_PROGRAM_VERSION);
            return 0;
        } else {
            printf("%s", kUsage);
            return 1;
        }
    }

    std::snprintf(stale_note, sizeof stale_note,
                  "stale: the producer runs, but its newest sample measured from a good answer of the robot is "
                  "older than %g s",
                  stale_after);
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
