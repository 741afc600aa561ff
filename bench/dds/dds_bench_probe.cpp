// The DDS benchmark's two measuring ends, on Cyclone DDS with the bridge's
// own types:
//   dds_bench_probe receive SECONDS
//     a remote subscriber of both topics: each sample's delay from its
//     stamp (taken by the producer at its copy into the block) to receipt,
//     and the pictures and robot samples the blocks had that never came;
//   dds_bench_probe mirrored SECONDS
//     beside a mirror, on the other side: each sample's delay from its
//     stamp (kept by the mirror) to its wake in the mirror's block;
//   dds_bench_probe bare SECONDS BYTES
//     a bare loop that writes one picture of BYTES at 25 per second with
//     the bridge's QoS, for the CPU a picture costs DDS alone.
// DDS stays where CYCLONEDDS_URI puts it (run_dds_bench.sh: loopback), on
// the domain $ROS_DOMAIN_ID.
#include <dds/dds.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "consumer_library/dromvel_qeb.h"
#include "tools/dds_bridge/ros_topics.h"

namespace {

double WallSeconds() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The bridge's domain: $ROS_DOMAIN_ID, else 0.
dds_domainid_t Domain() {
    const char* id = std::getenv("ROS_DOMAIN_ID");
    return id != nullptr ? static_cast<dds_domainid_t>(std::atoi(id)) : 0;
}

// The bridge's QoS; DDS_BENCH_RELIABILITY=best_effort as the bridge's
// --reliability best_effort.
dds_qos_t* BridgeQos() {
    dds_qos_t* qos = dds_create_qos();
    const char* reliability = std::getenv("DDS_BENCH_RELIABILITY");
    const bool best_effort = reliability != nullptr && std::strcmp(reliability, "best_effort") == 0;
    dds_qset_reliability(qos, best_effort ? DDS_RELIABILITY_BEST_EFFORT : DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 5);
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos, 1, &xcdr1);
    return qos;
}

using Stamp = std::pair<int32_t, int32_t>;  // seconds, microseconds

// published < 0: what was lost is not known here.
void Summary(const char* what, std::vector<double>& delays_ms, long published, size_t lost) {
    std::sort(delays_ms.begin(), delays_ms.end());
    const auto at = [&](double q) { return delays_ms.empty() ? 0.0 : delays_ms[static_cast<size_t>(q * (delays_ms.size() - 1))]; };
    std::printf("%-18s received %zu  delay median %.3f ms  p99 %.3f ms  max %.3f ms", what, delays_ms.size(), at(0.5),
                at(0.99), delays_ms.empty() ? 0.0 : delays_ms.back());
    if (published >= 0) std::printf("  lost %zu of %ld", lost, published);
    std::printf("\n");
}

// The stamps of what the producers copied into the blocks meanwhile, read
// through the consumer library beside the bridge.
template <class Handle, class Sample>
void WatchBlock(int (*open)(Handle**), int (*wait)(Handle*, uint64_t, int32_t, double, Sample*),
                void (*close)(Handle*), std::atomic<bool>* stop, std::mutex* mutex, std::set<Stamp>* stamps) {
    static thread_local Sample sample;
    Handle* h = nullptr;
    if (open(&h) != DQ_OK) return;
    uint64_t session = 0;
    int32_t frame = 0;
    while (!*stop) {
        if (wait(h, session, frame, 0.2, &sample) != DQ_OK) continue;
        session = sample.stamp.session;
        frame = sample.stamp.frame_id;
        std::lock_guard<std::mutex> lock(*mutex);
        stamps->insert({sample.stamp.stamp_sec, sample.stamp.stamp_usec});
    }
    close(h);
}

int Receive(double seconds) {
    const dds_entity_t participant = dds_create_participant(Domain(), nullptr, nullptr);
    if (participant < 0) return 1;
    dds_qos_t* qos = BridgeQos();
    const dds_entity_t camera_topic = dds_create_topic(participant, &sensor_msgs_msg_dds__CompressedImage__desc,
                                                       "rt/camera/image_raw/compressed", nullptr, nullptr);
    const dds_entity_t robot_topic = dds_create_topic(participant, &dromvel_qeb_msgs_msg_dds__RobotSample__desc,
                                                      "rt/dromvel/robot_sample", nullptr, nullptr);
    const dds_entity_t camera = dds_create_reader(participant, camera_topic, qos, nullptr);
    // The bare loop's pictures are taken too, so that it pays for a reader
    // as the bridge does.
    const dds_entity_t bare_topic = dds_create_topic(participant, &sensor_msgs_msg_dds__CompressedImage__desc,
                                                     "rt/bench/bare/compressed", nullptr, nullptr);
    const dds_entity_t bare = dds_create_reader(participant, bare_topic, qos, nullptr);
    dds_set_status_mask(bare, DDS_DATA_AVAILABLE_STATUS);
    const dds_entity_t robot = dds_create_reader(participant, robot_topic, qos, nullptr);
    const dds_entity_t waitset = dds_create_waitset(participant);
    dds_set_status_mask(camera, DDS_DATA_AVAILABLE_STATUS);
    dds_set_status_mask(robot, DDS_DATA_AVAILABLE_STATUS);
    dds_waitset_attach(waitset, camera, camera);
    dds_waitset_attach(waitset, robot, robot);
    dds_waitset_attach(waitset, bare, bare);

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::set<Stamp> camera_published, robot_published;
    std::thread camera_watch([&] {
        WatchBlock<dq_camera, dq_picture>(dq_camera_open, dq_camera_wait, dq_camera_close, &stop, &mutex,
                                          &camera_published);
    });
    std::thread robot_watch([&] {
        WatchBlock<dq_robot, dq_robot_sample>(dq_robot_open, dq_robot_wait, dq_robot_close, &stop, &mutex,
                                              &robot_published);
    });

    std::vector<double> camera_delays, robot_delays;
    std::set<Stamp> camera_got, robot_got;
    const double end = WallSeconds() + seconds;
    while (WallSeconds() < end) {
        dds_waitset_wait(waitset, nullptr, 0, DDS_MSECS(200));
        void* samples[1] = {nullptr};
        dds_sample_info_t info[1];
        while (dds_take(camera, samples, info, 1, 1) > 0) {
            const double now = WallSeconds();
            if (info[0].valid_data) {
                const auto* m = static_cast<const sensor_msgs_msg_dds__CompressedImage_*>(samples[0]);
                camera_delays.push_back((now - m->header.stamp.sec - m->header.stamp.nanosec / 1e9) * 1e3);
                camera_got.insert({m->header.stamp.sec, static_cast<int32_t>(m->header.stamp.nanosec / 1000)});
            }
            dds_return_loan(camera, samples, 1);
        }
        while (dds_take(bare, samples, info, 1, 1) > 0) dds_return_loan(bare, samples, 1);
        while (dds_take(robot, samples, info, 1, 1) > 0) {
            const double now = WallSeconds();
            if (info[0].valid_data) {
                const auto* m = static_cast<const dromvel_qeb_msgs_msg_dds__RobotSample_*>(samples[0]);
                robot_delays.push_back((now - m->header.stamp.sec - m->header.stamp.nanosec / 1e9) * 1e3);
                robot_got.insert({m->header.stamp.sec, static_cast<int32_t>(m->header.stamp.nanosec / 1000)});
            }
            dds_return_loan(robot, samples, 1);
        }
    }
    stop = true;
    camera_watch.join();
    robot_watch.join();
    // Lost: what the block had between the first and the last receipt that
    // never came (the window's edges are left out).
    const auto lost = [](const std::set<Stamp>& published, const std::set<Stamp>& got, size_t* counted) {
        size_t n = 0;
        *counted = 0;
        if (got.empty()) return published.size();
        for (const Stamp& s : published) {
            if (s < *got.begin() || s > *got.rbegin()) continue;
            ++*counted;
            if (got.count(s) == 0) ++n;
        }
        return n;
    };
    size_t camera_counted = 0, robot_counted = 0;
    const size_t camera_lost = lost(camera_published, camera_got, &camera_counted);
    const size_t robot_lost = lost(robot_published, robot_got, &robot_counted);
    Summary("pictures", camera_delays, static_cast<long>(camera_counted), camera_lost);
    Summary("robot", robot_delays, static_cast<long>(robot_counted), robot_lost);
    dds_delete_qos(qos);
    dds_delete(participant);
    return camera_delays.empty() || robot_delays.empty() ? 1 : 0;
}

template <class Handle, class Sample>
void WatchDelays(int (*open)(Handle**), int (*wait)(Handle*, uint64_t, int32_t, double, Sample*),
                 void (*close)(Handle*), double end, std::vector<double>* delays) {
    static thread_local Sample sample;
    Handle* h = nullptr;
    while (open(&h) != DQ_OK) {
        if (WallSeconds() > end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    uint64_t session = 0;
    int32_t frame = 0;
    while (WallSeconds() < end) {
        if (wait(h, session, frame, 0.2, &sample) != DQ_OK) continue;
        const double now = WallSeconds();
        session = sample.stamp.session;
        frame = sample.stamp.frame_id;
        delays->push_back((now - sample.stamp.stamp_sec - sample.stamp.stamp_usec / 1e6) * 1e3);
    }
    close(h);
}

int Mirrored(double seconds) {
    const double end = WallSeconds() + seconds;
    std::vector<double> camera, robot;
    std::thread camera_watch(
        [&] { WatchDelays<dq_camera, dq_picture>(dq_camera_open, dq_camera_wait, dq_camera_close, end, &camera); });
    WatchDelays<dq_robot, dq_robot_sample>(dq_robot_open, dq_robot_wait, dq_robot_close, end, &robot);
    camera_watch.join();
    // The mirror numbers what it received: the far side cannot tell a loss.
    Summary("mirrored pictures", camera, -1, 0);
    Summary("mirrored robot", robot, -1, 0);
    return camera.empty() || robot.empty() ? 1 : 0;
}

int Bare(double seconds, int bytes) {
    const dds_entity_t participant = dds_create_participant(Domain(), nullptr, nullptr);
    if (participant < 0) return 1;
    dds_qos_t* qos = BridgeQos();
    const dds_entity_t topic = dds_create_topic(participant, &sensor_msgs_msg_dds__CompressedImage__desc,
                                                "rt/bench/bare/compressed", nullptr, nullptr);
    const dds_entity_t writer = dds_create_writer(participant, topic, qos, nullptr);
    std::vector<uint8_t> picture(static_cast<size_t>(bytes), 0x5a);
    sensor_msgs_msg_dds__CompressedImage_ m{};
    m.header.frame_id = const_cast<char*>("camera");
    m.format = const_cast<char*>("jpeg");
    m.data._buffer = picture.data();
    m.data._length = m.data._maximum = static_cast<uint32_t>(bytes);
    const int count = static_cast<int>(seconds * 25);
    const double cpu0 = CpuSeconds();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        const double now = WallSeconds();
        m.header.stamp.sec = static_cast<int32_t>(now);
        m.header.stamp.nanosec = static_cast<uint32_t>((now - static_cast<int32_t>(now)) * 1e9);
        dds_write(writer, &m);
        next.tv_nsec += 40000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    std::printf("bare     %d pictures of %d bytes  CPU per picture %.1f us\n", count, bytes,
                (CpuSeconds() - cpu0) / count * 1e6);
    dds_delete_qos(qos);
    dds_delete(participant);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "receive") == 0) return Receive(std::atof(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "mirrored") == 0) return Mirrored(std::atof(argv[2]));
    if (argc >= 4 && std::strcmp(argv[1], "bare") == 0) return Bare(std::atof(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: dds_bench_probe receive SECONDS | mirrored SECONDS | bare SECONDS BYTES\n");
    return 1;
}
