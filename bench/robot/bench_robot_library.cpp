// DromvelMem's accessors are one load or store on mapped memory, and the
// producer's copy is one 80-byte memcpy: these figures show it.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "common/dromvel_block.h"
#include "robot_library/dromvel_mem.h"

namespace {

// Holds the block for the whole run: created as the producer does, then
// attached as a consumer does (the create's hold ends with the process).
bool Attach() {
    // The result is computed once, on the first benchmark to run; when either call fails, every
    // benchmark skips with an error and none retries the attach.
    static const bool attached = create_shared_memory() == 1 && init_shared_memory() == 1;
    return attached;
}

void BM_FieldGetter(benchmark::State& state) {
    if (!Attach()) return state.SkipWithError("cannot attach the robot block");
    // DoNotOptimize keeps each read's result live, so every iteration performs the load instead of
    // the compiler folding the loop away.
    for (auto _ : state) benchmark::DoNotOptimize(get_dromvel_irLeft());
}
BENCHMARK(BM_FieldGetter);

// The thirteen reads run back to back in one iteration, so the time per iteration is the cost of a
// full sweep rather than of one field.
void BM_AllThirteenGetters(benchmark::State& state) {
    if (!Attach()) return state.SkipWithError("cannot attach the robot block");
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_dromvel_batVoltage());
        benchmark::DoNotOptimize(get_dromvel_speedFrontLeft());
        benchmark::DoNotOptimize(get_dromvel_speedRearLeft());
        benchmark::DoNotOptimize(get_dromvel_speedFrontRight());
        benchmark::DoNotOptimize(get_dromvel_speedRearRight());
        benchmark::DoNotOptimize(get_dromvel_irLeft());
        benchmark::DoNotOptimize(get_dromvel_irRight());
        benchmark::DoNotOptimize(get_dromvel_irLeft2());
        benchmark::DoNotOptimize(get_dromvel_irRight2());
        benchmark::DoNotOptimize(get_dromvel_odometryLeft());
        benchmark::DoNotOptimize(get_dromvel_odometryRight());
        benchmark::DoNotOptimize(get_dromvel_left_speed());
        benchmark::DoNotOptimize(get_dromvel_right_speed());
    }
}
BENCHMARK(BM_AllThirteenGetters);

void BM_IsConnected(benchmark::State& state) {
    if (!Attach()) return state.SkipWithError("cannot attach the robot block");
    for (auto _ : state) benchmark::DoNotOptimize(is_dromvel_connected());
}
BENCHMARK(BM_IsConnected);

void BM_FrameIdAndSeconds(benchmark::State& state) {
    if (!Attach()) return state.SkipWithError("cannot attach the robot block");
    double seconds = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_frame_id());
        // The seconds are written through the pointer on every pass; only the return value is
        // handed to DoNotOptimize.
        benchmark::DoNotOptimize(get_frame_sec(&seconds));
    }
}
BENCHMARK(BM_FrameIdAndSeconds);

void BM_SetSpeed(benchmark::State& state) {
    if (!Attach()) return state.SkipWithError("cannot attach the robot block");
    int i = 0;
    for (auto _ : state) {
        // The values change on every pass, so each call stores new speeds rather than the same
        // pair again.
        ++i;
        set_dromvel_speed(i, -i);
    }
}
BENCHMARK(BM_SetSpeed);

void BM_CopyWholeBlock(benchmark::State& state) {
    if (!Attach()) return state.SkipWithError("cannot attach the robot block");
    DromvelBlock image{};
    image.header.connected = 1;
    for (auto _ : state) {
        // Bumping the frame id makes each copy carry a different header, as successive producer
        // frames would.
        ++image.header.frame_id;
        benchmark::DoNotOptimize(copy_data_to_shared_memory(&image, kDromvelBlockSize));
    }
    // This reports throughput: one million iterations count as one million times kDromvelBlockSize
    // bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDromvelBlockSize);
}
BENCHMARK(BM_CopyWholeBlock);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // An unknown flag ends the run with status 1 before any benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Called after all benchmarks, so the block stays mapped across every run; its result is
    // ignored.
    stop_shared_memory();
    return 0;
}
