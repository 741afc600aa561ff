#include "camera_producer/streaming_loop.h"

#include <cstdio>

#include "camera_library/qeb_mem.h"
#include "camera_producer/producer_state.h"
#include "camera_producer/qeb_client_config.h"
#include "camera_producer/stream_client.h"
#include "common/qeb_frame_block.h"
#include "common/vrpn_clock.h"
#include "platform/clock.h"
#include "platform/stoppable_wait.h"

namespace {

// Pauses between attempts to open a lost stream again: doubled after each
// failed attempt up to the longest, back to the first once a picture came.
constexpr int kFirstRetryPauseMs = 250;
constexpr int kLongestRetryPauseMs = 4000;

int lost_marker = 0;

bool reconnect_on_loss = false;
bool stream_open = true;
double frame_period = 0.0;
double overrun_limit = 0.0;
int64_t period_ns = 0;
TimeValue first_stamp;
int64_t cycle_start_ns = 0;
double cycle_time = 0.0;
int32_t frame_counter = 0;
QebFrameBlock block_image;
// The trace log, open while tracing is on. Only the opening at thread start
// empties it; tracing switched on later appends.
FILE* trace_log = nullptr;
bool past_start = false;
// The trace log failed to open since it last opened: its message is shown
// once per such streak, not once per picture.
bool trace_failing = false;

void OpenTraceLog() {
    trace_log = fopen(QebClientConfig.log_file, past_start ? "a" : "w");
    if (trace_log == nullptr) {
        if (!trace_failing) printf("*** Cannot open trace log \"%s\", trace lines are skipped.\n", QebClientConfig.log_file);
        trace_failing = true;
        return;
    }
    setvbuf(trace_log, nullptr, _IOLBF, 0);  // each line readable at once by others
    trace_failing = false;
}

void CloseTraceLog() {
    if (trace_log != nullptr) fclose(trace_log);
    trace_log = nullptr;
}

// Follows the switch: open while tracing is on, closed when it is off.
void FollowTraceSwitch() {
    if (QebClientConfig.is_traced == 1) {
        if (trace_log == nullptr) OpenTraceLog();
    } else {
        CloseTraceLog();
    }
}

// Waits out the retry pause and opens the stream again. False when a stop
// came first.
bool Reopen(int* pause_ms) {
    printf("--> Reconnecting to QEB server on IP %s, port %d in %.2f s...\n", QebClientConfig.server_tcpip,
           QebClientConfig.server_tcpport, *pause_ms / 1000.0);
    if (platform::SleepUnlessStopped(*pause_ms) == platform::WaitResult::kStopped) return false;
    *pause_ms = *pause_ms * 2 < kLongestRetryPauseMs ? *pause_ms * 2 : kLongestRetryPauseMs;
    stream_open = OpenQebStream();
    if (stream_open) printf("--> Reconnected to QEB server, streaming again.\n");
    return true;
}

}  // namespace

void* const kStreamLost = &lost_marker;

bool OpenQebStream() {
    if (stream_client == nullptr) stream_client = new QebStreamClient();
    if (!stream_client->Connect(QebClientConfig.server_tcpport, QebClientConfig.server_tcpip)) {
        if (stop_signalled == 0) {
            printf("*** Cannot connect to QEB server on IP %s, port=%d!\n", QebClientConfig.server_tcpip,
                   QebClientConfig.server_tcpport);
        }
        return false;
    }
    if (!stream_client->StartStreaming()) {
        if (stop_signalled == 0) printf("*** Error !!! Cannot start QEB Streaming.\n");
        return false;
    }
    return true;
}

void ConfigureStreamingLoop(bool reconnect, bool open) {
    reconnect_on_loss = reconnect;
    stream_open = open;
}

void* QEBClientProducerUpdate(void*) {
    if (!(QebClientConfig.mean_frequency > 0.0f)) {
        // The reader refuses such rates; without a finite period the pacing would never end.
        printf("*** Mean frequency must be above 0 Hz.\n");
        return kStreamLost;
    }
    frame_period = 1.0 / static_cast<double>(QebClientConfig.mean_frequency);
    overrun_limit = (1.0 + static_cast<double>(QebClientConfig.warning_fraction)) * frame_period;
    period_ns = static_cast<int64_t>(frame_period * 1e9 + 0.5);
    block_image.header.connected = 1;
    vrpn_gettimeofday(&first_stamp, nullptr);
    FollowTraceSwitch();
    past_start = true;

    int retry_pause_ms = kFirstRetryPauseMs;
    void* result = nullptr;
    while (stop_requested == 0) {
        if (!stream_open) {
            if (!Reopen(&retry_pause_ms)) break;
            continue;
        }
        cycle_start_ns = platform::MonotonicNanoseconds();
        if (stream_client->GetQEBNextFrame(&block_image.frame.length) < 1) {
            if (stop_signalled != 0) break;  // a stop woke the wait: not a stream error
            printf("*** Erreur GetQEBNextFrame()\n");
            if (!reconnect_on_loss) {
                result = kStreamLost;
                break;
            }
            stream_open = false;
            continue;
        }
        retry_pause_ms = kFirstRetryPauseMs;
        // Ids go on from the last published one, across reconnections too.
        block_image.header.frame_id = ++frame_counter;
        vrpn_gettimeofday(&block_image.header.stamp, nullptr);
        block_image.header.elapsed_seconds = SecondsBetween(first_stamp, block_image.header.stamp);
        camera_publisher.BeginCopy();
        copy_qebclient_data_to_sm(&block_image);
        camera_publisher.EndCopy();

        FollowTraceSwitch();
        if (trace_log != nullptr) {
            fprintf(trace_log, "%ld %lf %d\n", static_cast<long>(block_image.header.frame_id),
                    block_image.header.elapsed_seconds, block_image.frame.length);
        }

        // One wait to the end of the period, measured from the cycle's own
        // start on the monotonic clock; a stop request ends it at once.
        platform::SleepUntilUnlessStopped(cycle_start_ns + period_ns);
        cycle_time = static_cast<double>(platform::MonotonicNanoseconds() - cycle_start_ns) / 1e9;
        if (cycle_time > overrun_limit) {
            printf("WARNING!!! QEBCLIENT UPDATE, frame %d, elapsed time = %lf > LIMIT=%lf\n",
                   block_image.header.frame_id, cycle_time, overrun_limit);
        }
    }
    CloseTraceLog();
    if (result == nullptr) printf("--> Exiting.\n");
    return result;
}
