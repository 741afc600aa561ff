#include "camera_producer/streaming_loop.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "camera_producer/producer_state.h"
#include "camera_producer/qeb_client_config.h"
#include "camera_producer/stream_client.h"
#include "common/frame_id.h"
#include "common/qeb_frame_block.h"
#include "common/repeat_limiter.h"
#include "common/vrpn_clock.h"
#include "platform/clock.h"
#include "platform/stoppable_wait.h"

namespace {

// Pauses between attempts to open a lost stream again: doubled after each
// failed attempt up to the longest, back to the first once a picture came.
constexpr int kFirstRetryPauseMs = 250;
constexpr int kLongestRetryPauseMs = 4000;
// No picture from the camera for this long (or two frame periods, when
// longer: the loop reads the camera once a period) is said on the console.
constexpr int kSilenceSaidMs = 3000;

int lost_marker = 0;

bool reconnect_on_loss = false;
bool stream_open = true;
int32_t camera_block_id = -1;
// The block holds the image as it was at the latest copy.
bool block_matches_image = false;
double frame_period = 0.0;
double overrun_limit = 0.0;
int64_t period_ns = 0;
TimeValue first_stamp;
int64_t cycle_start_ns = -1;  // -1: the next cycle starts when it begins
double cycle_time = 0.0;
int32_t frame_counter = 0;
QebFrameBlock block_image;
// The camera's pictures have been coming after the end of the period: the
// pacing then waits for the next picture's first bytes rather than the clock.
bool picture_comes_last = false;
// The next cycle began inside the latest pacing, with its wait for the
// picture; its check of the stop request was made there.
bool next_cycle_begun = false;
// The trace log, open while tracing is on. Only the opening at thread start
// empties it; tracing switched on later appends.
FILE* trace_log = nullptr;
bool past_start = false;
// The trace log failed to open since it last opened: its message is shown
// once per such streak, not once per picture.
bool trace_failing = false;
// Lines that repeat while the camera stays away, or at every cycle of a
// machine too busy for the rate (the overrun warning, under --quiet only).
RepeatLimiter reconnect_lines;
RepeatLimiter cannot_connect_lines;
RepeatLimiter overrun_lines;

void OpenTraceLog() {
    trace_log = fopen(QebClientConfig.log_file, past_start ? "a" : "w");
    if (trace_log == nullptr) {
        if (!trace_failing) printf("*** Cannot open trace log \"%s\", trace lines are skipped.\n", QebClientConfig.log_file);
        trace_failing = true;
        return;
    }
    trace_failing = false;
}

void CloseTraceLog() {
    if (trace_log != nullptr) fclose(trace_log);
    trace_log = nullptr;
}

// Follows the switch: open while tracing is on, closed when it is off; a
// rotated log (SIGHUP) is closed and opened anew.
void FollowTraceSwitch() {
    if (reopen_trace_log.exchange(0) != 0) CloseTraceLog();
    if (QebClientConfig.is_traced == 1) {
        if (trace_log == nullptr) OpenTraceLog();
    } else {
        CloseTraceLog();
    }
}

// Waits out the retry pause and opens the stream again. False when a stop
// came first.
bool Reopen(int* pause_ms) {
    cameraSilence.Check(SilenceNowMs());
    if (reconnect_lines.PassNow(*pause_ms)) {
        printf("--> Reconnecting to QEB server on IP %s, port %d in %.2f s...\n", QebClientConfig.server_tcpip,
               QebClientConfig.server_tcpport, *pause_ms / 1000.0);
        reconnect_lines.PrintHeldBack();
    }
    if (platform::SleepUnlessStopped(*pause_ms) == platform::WaitResult::kStopped) return false;
    *pause_ms = *pause_ms * 2 < kLongestRetryPauseMs ? *pause_ms * 2 : kLongestRetryPauseMs;
    stream_open = OpenQebStream();
    if (stream_open) printf("--> Reconnected to QEB server, streaming again.\n");
    return true;
}

// Publishes the block image with its picture, which may still lie where it
// came in (picture, with headroom spent bytes before it) rather than in
// the image. A whole copy of the image leaves in the block the header, the
// picture and, behind it, what earlier longer pictures left there; once the
// block holds one whole copy, writing the header and the new picture leaves
// the same bytes at a fraction of the cost for the usual pictures of a few
// tens of KB.
void Publish(uint8_t* picture, int headroom) {
    constexpr int kPictureStart = static_cast<int>(offsetof(QebFrameBlock, frame) + offsetof(QebJpegFrame, data));
    const int length = block_image.frame.length;
    const void* source = &block_image;
    if (block_matches_image && picture != nullptr && headroom >= kPictureStart) {
        // The header and the length go into the spent bytes right before the
        // picture, so that one copy from there publishes all of it.
        uint8_t* start = picture - kPictureStart;
        std::memcpy(start, &block_image, kPictureStart);
        source = start;
    } else if (picture != nullptr) {
        std::memcpy(block_image.frame.data, picture, static_cast<size_t>(length));
    }
    camera_publisher.BeginCopy();
    if (block_matches_image) {
        copy_data_to_shared_memory(camera_block_id, source, kPictureStart + length);
    } else {
        block_matches_image = copy_qebclient_data_to_sm(&block_image) != -1;
    }
    camera_publisher.EndCopy();
}

// Called once a stream's first picture came, after a wait: that cycle
// starts no earlier than half a period before the picture. A camera at the
// mean rate then sends each picture half a period after a deadline, so that
// the pacing keeps waking on its bytes (see Pace) whatever the jitter,
// instead of a picture that comes just before the end of its cycle pushing
// the deadlines behind the pictures. A first picture later than a period
// is left to overrun as such.
void StartFirstCycleBeforeItsPicture() {
    const int64_t waited_ns = platform::MonotonicNanoseconds() - cycle_start_ns;
    if (waited_ns > period_ns / 2 && waited_ns <= period_ns) cycle_start_ns += waited_ns - period_ns / 2;
}

// Ends a cycle that started at cycle_start_ns (monotonic) once the frame
// period has passed, warns when it overran, and returns when it ended: the
// next cycle's start.
//
// The wait for the next picture belongs to the next cycle, so a cycle ends
// at its deadline even when the thread sleeps on past it until the picture
// comes. Whichever of the two came last in the latest cycles is waited for
// last, so that the thread wakes once a picture: on the clock when the
// camera is faster than the mean rate, on the camera's bytes when it is
// not. A stop request ends either wait at once.
int64_t Pace() {
    const int64_t deadline_ns = cycle_start_ns + period_ns;
    const int64_t work_end_ns = platform::MonotonicNanoseconds();
    int64_t cycle_end_ns = work_end_ns > deadline_ns ? work_end_ns : deadline_ns;
    int64_t now_ns = work_end_ns;
    if (picture_comes_last && now_ns < deadline_ns && stop_requested == 0) {
        next_cycle_begun = true;
        stream_client->WaitForServer();
        now_ns = platform::MonotonicNanoseconds();
        picture_comes_last = now_ns >= deadline_ns;
    }
    if (now_ns < deadline_ns) {
        platform::SleepUntilUnlessStopped(deadline_ns);
        cycle_end_ns = platform::MonotonicNanoseconds();
    }
    cycle_time = static_cast<double>(cycle_end_ns - cycle_start_ns) / 1e9;
    if (cycle_time > overrun_limit && (!producer_quiet || overrun_lines.PassNow())) {
        printf("WARNING!!! QEBCLIENT UPDATE, frame %d, elapsed time = %lf > LIMIT=%lf\n", block_image.header.frame_id,
               cycle_time, overrun_limit);
        overrun_lines.PrintHeldBack();
    }
    return cycle_end_ns;
}

}  // namespace

void* const kStreamLost = &lost_marker;

bool OpenQebStream() {
    if (stream_client == nullptr) stream_client = new QebStreamClient();
    if (!stream_client->Connect(QebClientConfig.server_tcpport, QebClientConfig.server_tcpip)) {
        if (stop_signalled == 0 && cannot_connect_lines.PassNow()) {
            printf("*** Cannot connect to QEB server on IP %s, port=%d!\n", QebClientConfig.server_tcpip,
                   QebClientConfig.server_tcpport);
            cannot_connect_lines.PrintHeldBack();
        }
        return false;
    }
    if (!stream_client->StartStreaming()) {
        if (stop_signalled == 0) printf("*** Error !!! Cannot start QEB Streaming.\n");
        return false;
    }
    return true;
}

void ConfigureStreamingLoop(bool reconnect, bool open, int32_t block_id) {
    reconnect_on_loss = reconnect;
    stream_open = open;
    camera_block_id = block_id;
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

    const double two_periods_ms = 2000.0 * frame_period;
    cameraSilence.Start("camera", "picture",
                        two_periods_ms > kSilenceSaidMs ? static_cast<int>(two_periods_ms) : kSilenceSaidMs,
                        SilenceNowMs());

    cycle_start_ns = -1;
    next_cycle_begun = false;
    int retry_pause_ms = kFirstRetryPauseMs;
    void* result = nullptr;
    while (next_cycle_begun || stop_requested == 0) {
        next_cycle_begun = false;
        if (!stream_open) {
            if (!Reopen(&retry_pause_ms)) break;
            continue;
        }
        const bool first_of_stream = cycle_start_ns < 0;
        if (first_of_stream) cycle_start_ns = platform::MonotonicNanoseconds();
        uint8_t* picture = nullptr;
        int headroom = 0;
        if (stream_client->GetQEBNextFrameInPlace(&block_image.frame.length, &picture, &headroom) < 1) {
            if (stop_signalled != 0) break;  // a stop woke the wait: not a stream error
            printf("*** Erreur GetQEBNextFrame()\n");
            if (!reconnect_on_loss) {
                result = kStreamLost;
                break;
            }
            stream_open = false;
            cycle_start_ns = -1;
            continue;
        }
        retry_pause_ms = kFirstRetryPauseMs;
        cameraSilence.Heard(SilenceNowMs());
        if (stream_client->WaitedForServer()) {
            picture_comes_last = true;
            if (first_of_stream) StartFirstCycleBeforeItsPicture();
        }
        // Ids go on from the last published one, across reconnections too.
        frame_counter = NextFrameId(frame_counter);
        block_image.header.frame_id = frame_counter;
        vrpn_gettimeofday(&block_image.header.stamp, nullptr);
        block_image.header.elapsed_seconds = SecondsBetween(first_stamp, block_image.header.stamp);
        Publish(picture, headroom);

        FollowTraceSwitch();
        if (trace_log != nullptr) {
            fprintf(trace_log, "%ld %lf %d\n", static_cast<long>(block_image.header.frame_id),
                    block_image.header.elapsed_seconds, block_image.frame.length);
            fflush(trace_log);  // each line readable at once by others
        }

        cycle_start_ns = Pace();
    }
    CloseTraceLog();
    if (result == nullptr) printf("--> Exiting.\n");
    return result;
}
