// wake_latency: the delay from the end of a producer's copy to the return of
// a consumer waiting for it, through the consumer library's wait, beside a
// consumer that polls every millisecond. A forked writer publishes robot
// samples at about 100 a second and writes the monotonic time of the copy's
// end into a table in its own companion file; the consumer reads that time
// when it returns.
//
//   wake_latency [SAMPLES]      prints median and 99th percentile of both
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "consumer_library/dromvel_qeb.h"
#include "platform/clock.h"
#include "tests/consumer_library/block_fixture.h"

namespace {

constexpr int kSlots = 1 << 16;

// Written by the writer after each copy: the end time of copy k.
int64_t* copy_end = nullptr;

// Publishes until the consumer has measured enough and kills it.
[[noreturn]] void Writer() {
    consumer_test::RobotProducer producer;
    if (!producer.Create() || producer.Claim() != 0) {
        std::fprintf(stderr, "wake_latency: the writer cannot make or claim the robot block\n");
        _exit(1);
    }
    for (int k = 1;; ++k) {
        producer.Publish(k);
        __atomic_store_n(&copy_end[k % kSlots], platform::MonotonicNanoseconds(), __ATOMIC_RELEASE);
        timespec pause{0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The consumer: wait (true) or poll every millisecond (false).
std::vector<double> Measure(int count, bool use_wait) {
    std::vector<double> delays;
    const pid_t writer = fork();
    if (writer == 0) Writer();
    dq_robot* robot = nullptr;
    for (int i = 0; i < 1000 && dq_robot_open(&robot) != DQ_OK; ++i) usleep(1000);
    dq_robot_sample s{};
    while (robot != nullptr && static_cast<int>(delays.size()) < count) {
        int result = DQ_NONE;
        if (use_wait) {
            result = dq_robot_wait(robot, s.stamp.session, s.stamp.frame_id, 1.0, &s);
        } else {
            const int32_t before = s.stamp.frame_id;
            result = dq_robot_read(robot, &s);
            if (result == DQ_OK && s.stamp.frame_id == before) result = DQ_NONE;
            if (result != DQ_OK) {
                timespec pause{0, 1000000L};
                nanosleep(&pause, nullptr);
                continue;
            }
        }
        if (result != DQ_OK) break;
        const int64_t now = platform::MonotonicNanoseconds();
        // The writer stores the end time just after the copy: give it a moment.
        int64_t end = 0;
        while ((end = __atomic_load_n(&copy_end[s.stamp.frame_id % kSlots], __ATOMIC_ACQUIRE)) == 0) {
        }
        if (s.stamp.frame_id > 1) delays.push_back(static_cast<double>(now - end) / 1000.0);
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    dq_robot_close(robot);
    std::fill(copy_end, copy_end + kSlots, 0);
    return delays;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    void* table = mmap(nullptr, kSlots * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED) return 1;
    copy_end = static_cast<int64_t*>(table);
    std::printf("wake-up latency from the end of a copy to the consumer's return, %d samples (microseconds)\n", count);
    for (bool use_wait : {true, false}) {
        const std::vector<double> d = Measure(count, use_wait);
        std::printf("  %-28s median %8.1f   p99 %8.1f   (%zu samples)\n",
                    use_wait ? "dq_robot_wait" : "poll every 1 ms", Percentile(d, 0.5), Percentile(d, 0.99), d.size());
    }
    std::printf("goal: median under 50 microseconds for dq_robot_wait\n");
    return 0;
}
