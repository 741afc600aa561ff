// Watches the camera block during a run against camera_simulator and prints
// the figures of the run: the achieved publishing rate, the latency from a
// picture's last byte leaving the simulator to its frame id appearing in
// the block, and how the age of published pictures develops over the run.
//
//   qeb_block_watcher SECONDS SIMULATOR_LOG
//
// The simulator's log has one line per sent picture: sequence number and
// the monotonic time (ns) of its last byte. Pictures carry that sequence
// number in a COM segment ("seq=0000000042").
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "camera_library/qeb_mem.h"

namespace {

long long MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepUs(long us) {
    timespec ts{0, us * 1000};
    nanosleep(&ts, nullptr);
}

struct Seen {
    int frame_id;
    double elapsed;
    long seq;
    long long at_ns;
};

long SequenceOf(const unsigned char* jpeg, int length) {
    const char key[] = "seq=";
    for (int i = 0; i + 14 <= length && i < 64; ++i)
        if (memcmp(jpeg + i, key, 4) == 0) return atol(reinterpret_cast<const char*>(jpeg + i + 4));
    return -1;
}

double Mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: qeb_block_watcher SECONDS SIMULATOR_LOG\n");
        return 2;
    }
    const double seconds = atof(argv[1]);
    const long long start = MonotonicNs();
    while (attach_qebclient_sm() == -1) {
        if (MonotonicNs() - start > 10000000000LL) {
            fprintf(stderr, "qeb_block_watcher: no camera block\n");
            return 1;
        }
        SleepUs(10000);
    }

    auto frame = std::make_unique<unsigned char[]>(QEB_JPEG_FRAME_SIZE);
    std::vector<Seen> seen;
    int last_id = -1;
    const long long end = MonotonicNs() + static_cast<long long>(seconds * 1e9);
    while (MonotonicNs() < end) {
        const int id = get_qebclient_frame_id();
        if (id != last_id && id > 0) {
            const long long at = MonotonicNs();
            double elapsed = 0;
            get_qebclient_frame_sec(&elapsed);
            copy_jpeg_data(frame.get());
            int length = 0;
            memcpy(&length, frame.get(), 4);
            seen.push_back({id, elapsed, SequenceOf(frame.get() + 4, std::min(length, QEB_JPEG_AREA_SIZE)), at});
            last_id = id;
        }
        SleepUs(100);
    }

    std::map<long, long long> sent;
    if (FILE* f = fopen(argv[2], "r")) {
        long seq;
        long long ns;
        while (fscanf(f, "%ld %lld", &seq, &ns) == 2) sent[seq] = ns;
        fclose(f);
    }
    if (seen.size() < 2) {
        printf("too few pictures published (%zu)\n", seen.size());
        return 1;
    }

    const Seen& first = seen.front();
    const Seen& last = seen.back();
    const double rate = (last.frame_id - first.frame_id) / (last.elapsed - first.elapsed);
    std::vector<double> ages_ms;
    std::vector<long long> at;
    for (const Seen& s : seen) {
        auto it = sent.find(s.seq);
        if (it == sent.end()) continue;
        ages_ms.push_back(static_cast<double>(s.at_ns - it->second) / 1e6);
        at.push_back(s.at_ns);
    }
    printf("pictures published: %zu (frame ids %d..%d)\n", seen.size(), first.frame_id, last.frame_id);
    printf("achieved mean rate: %.2f Hz\n", rate);
    if (ages_ms.empty()) {
        printf("no published picture matched the simulator's log\n");
        return 1;
    }
    printf("latency last byte sent -> frame id in block: mean %.2f ms, median %.2f ms, p95 %.2f ms, max %.2f ms\n",
           Mean(ages_ms), Percentile(ages_ms, 0.5), Percentile(ages_ms, 0.95), Percentile(ages_ms, 1.0));
    // Age over the run, in tenths: it must stay flat, not grow.
    const size_t tenth = std::max<size_t>(1, ages_ms.size() / 10);
    printf("picture age by tenth of the run (mean ms):");
    for (size_t i = 0; i + tenth <= ages_ms.size(); i += tenth)
        printf(" %.1f", Mean(std::vector<double>(ages_ms.begin() + static_cast<long>(i), ages_ms.begin() + static_cast<long>(i + tenth))));
    printf("\n");
    // The newest-picture rule keeps every published picture within about
    // one camera frame of the newest sent; a backlog would make ages climb
    // past that and keep climbing.
    const double camera_ms = sent.size() > 1
        ? static_cast<double>(sent.rbegin()->second - sent.begin()->second) / 1e6 / static_cast<double>(sent.size() - 1)
        : 0.0;
    const long half = static_cast<long>(ages_ms.size() / 2);
    const double early = Mean(std::vector<double>(ages_ms.begin(), ages_ms.begin() + half));
    const double late = Mean(std::vector<double>(ages_ms.begin() + half, ages_ms.end()));
    const double oldest = Percentile(ages_ms, 1.0);
    printf("picture age: first half %.1f ms, second half %.1f ms, max %.1f ms, camera frame %.1f ms: %s\n", early,
           late, oldest, camera_ms, oldest > 1.5 * camera_ms + 10.0 ? "GROWING" : "steady");
    return 0;
}
