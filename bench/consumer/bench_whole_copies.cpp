// Whole copies through the consumer library beside plain copies of the same
// bytes: a robot sample (80-byte block) and a 20 KB picture. The producer is
// played by this process (no copy runs meanwhile), so the figures show the
// protocol's own cost. A robot sample is so small that a call into a shared
// library costs about as much as its copy, so it is read both ways: through
// a view in the caller's code, beside a plain copy inlined, and through
// dq_robot_read, beside a plain copy behind a call of the same kind.
#include <benchmark/benchmark.h>

#include <cstring>

#include "consumer_library/dromvel_qeb.h"
#include "tests/consumer_library/block_fixture.h"

extern "C" void bench_plain_robot_copy(const void* block, void* out);

namespace {

// The fixture's picture of this frame is 20000 bytes long.
constexpr int32_t kPictureFrame = 24642;

struct Blocks {
    consumer_test::RobotProducer robot;
    consumer_test::CameraProducer camera;
    dq_robot* robot_handle = nullptr;
    dq_camera* camera_handle = nullptr;
    bool ok = false;
    Blocks() {
        ok = robot.Create() && camera.Create() && robot.Claim() == 0 && camera.Claim() == 0;
        if (!ok) return;
        robot.Publish(1);
        camera.Publish(kPictureFrame);
        ok = consumer_test::PictureLength(kPictureFrame) == 20000 && dq_robot_open(&robot_handle) == DQ_OK &&
             dq_camera_open(&camera_handle) == DQ_OK;
    }
    ~Blocks() {
        dq_robot_close(robot_handle);
        dq_camera_close(camera_handle);
    }
};

Blocks& TheBlocks() {
    static Blocks blocks;
    return blocks;
}

void PlainRobotCopy(benchmark::State& state) {
    const DromvelBlock source = consumer_test::RobotImage(1);
    DromvelBlock target;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&source);
        std::memcpy(&target, &source, sizeof target);
        benchmark::DoNotOptimize(&target);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(PlainRobotCopy);

void WholeRobotSample(benchmark::State& state) {
    Blocks& blocks = TheBlocks();
    if (!blocks.ok) {
        state.SkipWithError("cannot make the blocks (a producer runs?)");
        return;
    }
    dq_robot_view view;
    dq_robot_get_view(blocks.robot_handle, DQ_ROBOT_VIEW_LAYOUT, &view);
    dq_robot_sample sample;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dq_robot_read_view(&view, &sample));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(WholeRobotSample);

void PlainRobotCopyThroughCall(benchmark::State& state) {
    const DromvelBlock source = consumer_test::RobotImage(1);
    DromvelBlock target;
    for (auto _ : state) {
        bench_plain_robot_copy(&source, &target);
        benchmark::DoNotOptimize(&target);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(PlainRobotCopyThroughCall);

void WholeRobotSampleThroughCall(benchmark::State& state) {
    Blocks& blocks = TheBlocks();
    if (!blocks.ok) {
        state.SkipWithError("cannot make the blocks (a producer runs?)");
        return;
    }
    dq_robot* const robot = blocks.robot_handle;  // in a register, as the plain copies' addresses are
    dq_robot_sample sample;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dq_robot_read(robot, &sample));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(WholeRobotSampleThroughCall);

void PlainPictureCopy(benchmark::State& state) {
    static unsigned char source[20000];
    static unsigned char target[20000];
    for (auto _ : state) {
        benchmark::DoNotOptimize(source);
        std::memcpy(target, source, sizeof target);
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof target));
}
BENCHMARK(PlainPictureCopy);

void WholePicture(benchmark::State& state) {
    Blocks& blocks = TheBlocks();
    if (!blocks.ok) {
        state.SkipWithError("cannot make the blocks (a producer runs?)");
        return;
    }
    dq_camera* const camera = blocks.camera_handle;
    auto* picture = new dq_picture;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dq_camera_read(camera, picture));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(picture->length));
    delete picture;
}
BENCHMARK(WholePicture);

}  // namespace

BENCHMARK_MAIN();
