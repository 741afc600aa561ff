// Cost of QebMem's accessors and of the producer's per-picture copy, on the
// real camera block (do not run beside a live QebFeeder).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "common/qeb_frame_block.h"

namespace {

// Source image for the producer copy; its header and picture are filled in main before any
// benchmark runs, and BM_CopyQebclientDataToSm bumps its frame id on every iteration.
QebFrameBlock image;
// Destination for copy_jpeg_data, one whole QEB_JPEG_FRAME_SIZE frame, kept outside the loop so no
// allocation is timed.
unsigned char frame[QEB_JPEG_FRAME_SIZE];

void BM_CopyQebclientDataToSm(benchmark::State& state) {
    for (auto _ : state) {
        ++image.header.frame_id;
        benchmark::DoNotOptimize(copy_qebclient_data_to_sm(&image));
    }
    // Throughput counts the whole QEB_BLOCK_SIZE per copy, not the 3000-byte picture length set in
    // main.
    state.SetBytesProcessed(state.iterations() * QEB_BLOCK_SIZE);
}
BENCHMARK(BM_CopyQebclientDataToSm);

void BM_CopyJpegData(benchmark::State& state) {
    for (auto _ : state) {
        copy_jpeg_data(frame);
        // ClobberMemory makes the writes into frame count as observed, so the copy cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * QEB_JPEG_FRAME_SIZE);
}
BENCHMARK(BM_CopyJpegData);

void BM_IsQebclientConnected(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(is_qebclient_connected());
}
BENCHMARK(BM_IsQebclientConnected);

void BM_GetQebclientFrameId(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(get_qebclient_frame_id());
}
BENCHMARK(BM_GetQebclientFrameId);

void BM_GetQebclientFrameSec(benchmark::State& state) {
    double seconds = 0.0;
    for (auto _ : state) {
        // The result and the out-parameter are both passed to DoNotOptimize, so neither the call
        // nor the stored seconds can be dropped.
        benchmark::DoNotOptimize(get_qebclient_frame_sec(&seconds));
        benchmark::DoNotOptimize(seconds);
    }
}
BENCHMARK(BM_GetQebclientFrameSec);

void BM_GetJpegLength(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(get_jpeg_length());
}
BENCHMARK(BM_GetJpegLength);

void BM_GetJpegData(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(get_jpeg_data());
}
BENCHMARK(BM_GetJpegData);

}  // namespace

int main(int argc, char** argv) {
    // Producer and consumer in one process: create, publish one picture,
    // attach (the attach's identifier then serves the copies).
    const int created = create_qebclient_sm();
    // Nothing has been created yet, so there is nothing to stop.
    if (created == -1) {
        std::printf("cannot create the camera block\n");
        return 1;
    }
    image.header.connected = 1;
    image.header.elapsed_seconds = 0.5;
    // A 3000-byte picture whose data is all 0x5A.
    image.frame.length = 3000;
    std::memset(image.frame.data, 0x5A, sizeof image.frame.data);
    copy_qebclient_data_to_sm(&image);
    const int attached = attach_qebclient_sm();
    if (attached == -1) {
        std::printf("cannot attach to the camera block\n");
        // The created block is stopped before leaving, as in the normal exit below.
        stop_shared_memory(created);
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The attached identifier is stopped first, then the created one.
    stop_shared_memory(attached);
    stop_shared_memory(created);
    return 0;
}
