// How fast the cutter goes through camera-like bytes, in bytes per second,
// next to a memchr pass for 0xFF over the same bytes, in chunks of 1 KB and
// of the stream client's 64 KB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "camera_producer/frame_cutter.h"

namespace {

// A stream of 10 kB pictures between part headers; picture bodies are
// random bytes with stuffed 0xFF (FF 00), as entropy-coded JPEG data is.
std::vector<uint8_t> CameraBytes() {
    std::mt19937 rng(7);
    std::vector<uint8_t> s;
    const char header[] = "--qebframe\r\nContent-Type: image/jpeg\r\nContent-Length: 10000\r\n\r\n";
    while (s.size() < (4u << 20)) {
        s.insert(s.end(), header, header + sizeof header - 1);
        s.push_back(0xFF);
        s.push_back(0xD8);
        for (int i = 0; i < 10000; ++i) {
            const uint8_t b = static_cast<uint8_t>(rng());
            s.push_back(b);
            if (b == 0xFF) s.push_back(0x00);
        }
        s.push_back(0xFF);
        s.push_back(0xD9);
        s.push_back('\r');
        s.push_back('\n');
    }
    return s;
}

const std::vector<uint8_t>& Bytes() {
    static const std::vector<uint8_t> bytes = CameraBytes();
    return bytes;
}

void BM_FrameCutter(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Bytes();
    const size_t chunk = static_cast<size_t>(state.range(0));
    auto cutter = std::make_unique<FrameCutter>();
    long frames = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            const int n = static_cast<int>(std::min<size_t>(chunk, bytes.size() - at));
            int pos = 0;
            while (cutter->Cut(bytes.data() + at, n, &pos) != kCutNeedMore) ++frames;
        }
    }
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameCutter)->Arg(1024)->Arg(64 * 1024);

// A search that stops at every 0xFF and looks at the byte after it, over
// the same chunks: what the cutter's pair search is measured against.
void BM_MemchrPass(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = Bytes();
    const size_t chunk = static_cast<size_t>(state.range(0));
    long hits = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            const size_t n = std::min<size_t>(chunk, bytes.size() - at);
            const uint8_t* p = bytes.data() + at;
            const uint8_t* end = p + n;
            while (p < end) {
                const void* hit = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
                if (hit == nullptr) break;
                p = static_cast<const uint8_t*>(hit) + 1;
                if (p < end && *p == 0xD9) ++hits;
            }
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MemchrPass)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
