// DromvelFeeder: publishes the Dromvel robot's newest sample into the shared
// block "DromvelSharedMemoryFile" until SIGINT or SIGTERM, or until the robot
// goes away (with --reconnect: until it stays away no longer).
//
// Exit status: 0 only when stopped on request (SIGINT, SIGTERM); 1 on every
// failure. The block and the one-writer claim are released on every way out
// once taken.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/block_publisher.h"
#include "common/dromvel_block.h"
#include "common/frame_id.h"
#include "common/repeat_limiter.h"
#include "common/time_value.h"
#include "common/vrpn_clock.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "platform/stoppable_wait.h"
#include "platform/terminal.h"
#include "robot_library/dromvel_mem.h"
#include "robot_producer/dromvel_link.h"
#include "robot_producer/feeder_options.h"
#include "program_version.h"

namespace {

// The robot's own address on its private network; DROMVEL_DEFAULT_IP
// overrides it when no address argument is given.
constexpr char kBuiltInRobotAddress[] = "192.168.1.10";
constexpr int32_t kDefaultPort = 15020;
constexpr int32_t kCommandSpeed = 30;
constexpr std::size_t kTextSize = 20;  // at most 19 characters and the end
// --reconnect: the pause before the first retry, doubled up to the last.
constexpr int kFirstRetryPauseMs = 250;
constexpr int kLastRetryPauseMs = 4000;

// No good answer from the robot for this long is said on the console.
constexpr int kSilenceSaidMs = 3000;

constexpr int kStopped = 0;
constexpr int kFailed = 1;

DromvelBlock blockImage;
BlockPublisher publisher;  // the one-writer claim and the marks around each copy
char remote_ip[kTextSize];
char text_tcp_port[kTextSize];

TimeValue t0;
int32_t cycle = 0;  // the frame id; goes on across reconnections
// The newest sample measured from a good answer, told beside every copy so
// that consumers can tell it from the repeats after failed exchanges.
SampleMeasure measure;

// The retry line repeats every few seconds while the robot stays away; under
// --quiet so does a failed exchange's, up to a hundred times a second.
RepeatLimiter retry_lines;
RepeatLimiter update_error_lines;

void OnStop() { InterruptDromvelLink(); }

// Copies text into a 20-byte buffer; refuses (false) what would not fit.
bool CopyArgument(const char* text, char (&buffer)[kTextSize], const char* what) {
    if (std::strlen(text) >= kTextSize) {
        printf("*** %s is longer than %d characters: refused.\n", what, static_cast<int>(kTextSize - 1));
        return false;
    }
    std::strcpy(buffer, text);
    return true;
}

// Chooses the address and the port from the positional arguments (none,
// ADDRESS, or ADDRESS PORT); false after a message when they are refused.
bool ChooseRobot(const FeederOptions& options, int32_t* port) {
    *port = kDefaultPort;
    switch (options.positional_count) {
        case 0: {
            const char* address = std::getenv("DROMVEL_DEFAULT_IP");
            if (address == nullptr || address[0] == '\0') address = kBuiltInRobotAddress;
            return CopyArgument(address, remote_ip, "DROMVEL_DEFAULT_IP");
        }
        case 1:
            printf("%s\n", options.positional[0]);
            return CopyArgument(options.positional[0], remote_ip, "The robot address");
        case 2:
            if (!CopyArgument(options.positional[0], remote_ip, "The robot address")) return false;
            if (!CopyArgument(options.positional[1], text_tcp_port, "The port")) return false;
            if (!ParsePortNumber(text_tcp_port, port)) {
                printf("*** The port must be a number from 1 to 65535, not \"%s\": refused.\n", text_tcp_port);
                return false;
            }
            return true;
        default:
            printf("Wrong number of arguments.");
            return false;
    }
}

int64_t NowMs() { return platform::MonotonicNanoseconds() / 1000000; }

// Exchanges and publishes until the link is lost or a stop is asked.
// Returns whether any exchange was good.
bool Publish() {
    bool any_good = false;
    while (!DromvelLinkInterrupted()) {
        const bool good = dromvelLink->Update(&blockImage.sample);
        if (!good) {
            if (DromvelLinkInterrupted() || robotLinkLost) break;  // nothing more on this connection
            if (!dromvelQuiet || update_error_lines.PassNow()) {
                printf("*** Erreur Update\n");
                update_error_lines.PrintHeldBack();
            }
        }
        any_good = any_good || good;
        // A robot that only fails its exchanges is not heard from.
        if (good) {
            robotSilence.Heard(NowMs());
        } else {
            robotSilence.Check(NowMs());
        }
        cycle = NextFrameId(cycle);
        blockImage.header.frame_id = cycle;
        TimeValue stamp;
        vrpn_gettimeofday(&stamp, nullptr);
        blockImage.header.stamp = stamp;
        blockImage.header.elapsed_seconds = SecondsBetween(t0, stamp);
        measure.measured = good;
        if (good) {
            measure.any_measured = true;
            measure.measured_frame_id = cycle;
            measure.measured_stamp_sec = stamp.tv_sec;
            measure.measured_stamp_usec = stamp.tv_usec;
            measure.measured_elapsed = blockImage.header.elapsed_seconds;
        }
        publisher.BeginCopy();
        copy_data_to_shared_memory(&blockImage, static_cast<int>(sizeof blockImage));
        publisher.TellMeasure(measure);
        publisher.EndCopy();
    }
    return any_good;
}

// Connects, publishes, and with reconnect connects again after each loss,
// with a growing pause. The last good sample stays in the block meanwhile.
int Track(int32_t port, bool reconnect) {
    bool started = false;
    int pause_ms = kFirstRetryPauseMs;
    int64_t away_since = 0;
    for (;;) {
        const bool connected = StartDromvelLink(port, remote_ip);
        if (connected) {
            if (!started) {
                started = true;
                blockImage.header.connected = 1;
                blockImage.sample.leftSpeed = kCommandSpeed;
                blockImage.sample.rightSpeed = kCommandSpeed;
                vrpn_gettimeofday(&t0, nullptr);
            } else {
                printf("--> Dromvel tracking resumed after %.1f s; frame ids go on from %d.\n",
                       (NowMs() - away_since) / 1000.0, NextFrameId(cycle));
            }
            if (Publish()) pause_ms = kFirstRetryPauseMs;
        }
        dromvelLink->Close();
        if (DromvelLinkInterrupted()) return kStopped;
        if (!reconnect) {
            printf("*** Dromvel tracking aborted!\n");
            return kFailed;
        }
        robotSilence.Check(NowMs());
        if (connected || away_since == 0) away_since = NowMs();
        if (retry_lines.PassNow(pause_ms * 2 + (connected ? 1 : 0))) {
            printf("*** Dromvel %s: trying again in %.2g s.\n", connected ? "link lost" : "not reachable",
                   pause_ms / 1000.0);
            retry_lines.PrintHeldBack();
        }
        if (platform::SleepUnlessStopped(pause_ms) == platform::WaitResult::kStopped) return kStopped;
        pause_ms = pause_ms * 2 > kLastRetryPauseMs ? kLastRetryPauseMs : pause_ms * 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::UseLineBufferedOutput(stdout);
    platform::OnStopSignal(OnStop);

    FeederOptions options;
    switch (ParseFeederOptions(argc, argv, &options)) {
        case FeederParse::kHelp:
            PrintFeederUsage(kBuiltInRobotAddress, kDefaultPort);
            return 0;
        case FeederParse::kVersion:
            printf("DromvelFeeder %s\n", DQ_PROGRAM_VERSION);
            return 0;
        case FeederParse::kRefused:
            PrintFeederUsage(kBuiltInRobotAddress, kDefaultPort);
            return kFailed;
        case FeederParse::kRun:
            break;
    }
    if (options.timestamps && !platform::TimestampLines()) return kFailed;
    if (!BlockPublisher::ShareWithGroupOrSay(options.group)) return kFailed;
    dromvelQuiet = options.quiet;
    dromvelRetrying = options.reconnect;
    dromvelStallTimeoutMs = options.stall_timeout_ms;

    printf("argc = %d\n", argc);
    int32_t port = kDefaultPort;
    if (!ChooseRobot(options, &port)) return kFailed;

    printf("type de longueur %d octets.\n", static_cast<int>(sizeof blockImage));
    // Claimed before anything is written, so that a second producer leaves
    // the block to the first one untouched. Kept across reconnections.
    if (!publisher.ClaimOrSay("DromvelFeeder", kDromvelBlockName)) return kFailed;
    if (create_shared_memory() == 0) {
        publisher.Release();
        return kFailed;
    }
    if (!BlockPublisher::ApplyAccessOrSay(kDromvelBlockName)) {
        stop_shared_memory();
        publisher.Release();
        return kFailed;
    }

    robotSilence.Start("robot", "sample", kSilenceSaidMs, NowMs());
    const int status = Track(port, options.reconnect);

    if (status == kStopped) printf("--> Dromvel tracking stopped.\n");
    stop_shared_memory();
    publisher.Release();
    return status;
}
