#include "camera_producer/streaming_loop.h"

#include <cstdio>

#include "camera_library/qeb_mem.h"
#include "camera_producer/producer_state.h"
#include "camera_producer/qeb_client_config.h"
#include "camera_producer/stream_client.h"
#include "common/qeb_frame_block.h"
#include "common/vrpn_clock.h"
#include "platform/sleep.h"

namespace {

double frame_period = 0.0;
double overrun_limit = 0.0;
TimeValue first_stamp;
TimeValue cycle_start;
TimeValue latest_reading;
double cycle_time = 0.0;
int32_t frame_counter = 0;
QebFrameBlock block_image;
// The trace log failed to open since it last opened: its message is shown
// once per such streak, not once per picture.
bool trace_failing = false;

FILE* OpenTraceLog(const char* mode) {
    FILE* log = fopen(QebClientConfig.log_file, mode);
    if (log == nullptr) {
        if (!trace_failing) printf("*** Cannot open trace log \"%s\", trace lines are skipped.\n", QebClientConfig.log_file);
        trace_failing = true;
    } else {
        trace_failing = false;
    }
    return log;
}

}  // namespace

void* QEBClientProducerUpdate(void*) {
    frame_period = 1.0 / static_cast<double>(QebClientConfig.mean_frequency);
    overrun_limit = (1.0 + static_cast<double>(QebClientConfig.warning_fraction)) * frame_period;
    if (!(QebClientConfig.mean_frequency > 0.0f)) {
        // The reader refuses such rates; without a finite period the pacing would never end.
        printf("*** Mean frequency must be above 0 Hz.\n");
        return nullptr;
    }
    block_image.header.connected = 1;
    vrpn_gettimeofday(&first_stamp, nullptr);
    if (QebClientConfig.is_traced == 1) {
        FILE* log = OpenTraceLog("w");
        if (log != nullptr) fclose(log);
    }

    while (stop_requested == 0) {
        vrpn_gettimeofday(&cycle_start, nullptr);
        ++frame_counter;
        if (stream_client->GetQEBNextFrame(&block_image.frame.length) < 1) {
            if (stop_signalled != 0) break;  // the stop signal woke the receive: not a stream error
            printf("*** Erreur GetQEBNextFrame()\n");
            return nullptr;
        }
        block_image.header.frame_id = frame_counter;
        vrpn_gettimeofday(&block_image.header.stamp, nullptr);
        block_image.header.elapsed_seconds = SecondsBetween(first_stamp, block_image.header.stamp);
        camera_publisher.BeginCopy();
        copy_qebclient_data_to_sm(&block_image);
        camera_publisher.EndCopy();

        if (QebClientConfig.is_traced == 1) {
            FILE* log = OpenTraceLog("a");
            if (log != nullptr) {
                fprintf(log, "%ld %lf %d\n", static_cast<long>(block_image.header.frame_id),
                        block_image.header.elapsed_seconds, block_image.frame.length);
                fclose(log);
            }
        }

        vrpn_gettimeofday(&latest_reading, nullptr);
        cycle_time = SecondsBetween(cycle_start, latest_reading);
        while (frame_period > cycle_time) {
            platform::SleepMs(1);
            vrpn_gettimeofday(&latest_reading, nullptr);
            cycle_time = SecondsBetween(cycle_start, latest_reading);
        }
        if (cycle_time > overrun_limit) {
            printf("WARNING!!! QEBCLIENT UPDATE, frame %d, elapsed time = %lf > LIMIT=%lf\n",
                   block_image.header.frame_id, cycle_time, overrun_limit);
        }
    }
    printf("--> Exiting.\n");
    return nullptr;
}
