#pragma once
// One block as live_view sees it: a thread that attaches to the block when
// it appears, sleeps in the consumer library's wait until the producer's
// next copy, and keeps the newest whole sample or picture for any number of
// HTTP handlers. Handlers copy what they need under a short lock and send
// it at their own pace, so a slow client never holds up the others nor the
// producer.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "consumer_library/dromvel_qeb.h"

namespace live_view {

// What /status.json tells of one block.
struct FeedStatus {
    int open_result = DQ_NO_BLOCK;  // DQ_OK once attached, else the last attach result
    char problem[400] = {};         // why the last attach failed, in words (owner and way out)
    bool producer_alive = false;
    uint64_t producer_session = 0;
    bool has_sample = false;
    dq_stamp newest{};  // the stamp of the newest sample held, when has_sample
    // The robot's: the newest sample's origin (DQ_ORIGIN_UNKNOWN for the camera).
    dq_robot_origin origin{};
    // A live producer whose newest sample (or newest measured one) is older
    // than this many seconds is stale.
    double stale_after = 1.0;
};

// A robot sample with its origin, as the feed keeps it.
struct RobotItem : dq_robot_sample {
    dq_robot_origin origin;
};

// The two blocks' library calls under one set of names.
struct RobotCalls {
    using Handle = dq_robot;
    using Sample = RobotItem;
    static constexpr const char* kTitle = "robot block \"DromvelSharedMemoryFile\"";
    static constexpr const char* kProducer = "DromvelFeeder";
    static int Open(Handle** h) { return dq_robot_open(h); }
    static void Problem(int result, char* text, int size) { dq_robot_open_problem(result, text, size); }
    static void Close(Handle* h) { dq_robot_close(h); }
    static int Read(Handle* h, Sample* s) { return dq_robot_read_origin(h, s, &s->origin); }
    static int Wait(Handle* h, uint64_t session, int32_t id, double timeout, Sample* s) {
        return dq_robot_wait_origin(h, session, id, timeout, s, &s->origin);
    }
    static int Alive(Handle* h) { return dq_robot_producer_alive(h); }
    static uint64_t Session(Handle* h) { return dq_robot_producer_session(h); }
    static void Copy(Sample* to, const Sample& from) { *to = from; }
    static void Describe(FeedStatus* status, const Sample& s) { status->origin = s.origin; }
};

struct CameraCalls {
    using Handle = dq_camera;
    using Sample = dq_picture;
    static constexpr const char* kTitle = "camera block \"QEBClientSharedMemoryFile\"";
    static constexpr const char* kProducer = "QebFeeder";
    static int Open(Handle** h) { return dq_camera_open(h); }
    static void Problem(int result, char* text, int size) { dq_camera_open_problem(result, text, size); }
    static void Close(Handle* h) { dq_camera_close(h); }
    static int Read(Handle* h, Sample* s) { return dq_camera_read(h, s); }
    static int Wait(Handle* h, uint64_t session, int32_t id, double timeout, Sample* s) {
        return dq_camera_wait(h, session, id, timeout, s);
    }
    static int Alive(Handle* h) { return dq_camera_producer_alive(h); }
    static uint64_t Session(Handle* h) { return dq_camera_producer_session(h); }
    // Only the picture's own bytes: a picture is mostly empty room.
    static void Copy(Sample* to, const Sample& from);
    static void Describe(FeedStatus*, const Sample&) {}
};

// How WaitNewer ended.
enum class WaitEnd { kNew, kTimedOut, kStopping };

template <class Calls>
class BlockFeed {
public:
    using Sample = typename Calls::Sample;

    BlockFeed() = default;
    BlockFeed(const BlockFeed&) = delete;
    BlockFeed& operator=(const BlockFeed&) = delete;
    ~BlockFeed() { Stop(); }

    // The watching thread; false when it could not be started.
    bool Start();
    // Ends WaitNewer calls, then the thread, and detaches.
    void Stop();

    // The threshold of FeedStatus::stale_after; before Start.
    void SetStaleAfter(double seconds) { status_.stale_after = seconds; }

    FeedStatus Status();

    // Copies the newest sample into *out when there is one.
    bool Newest(Sample* out);

    // Waits up to timeout_ms for a sample other than (session, frame_id) (a
    // session of 0: any sample) and copies it into *out.
    WaitEnd WaitNewer(uint64_t session, int32_t frame_id, int timeout_ms, Sample* out);

private:
    void Run();
    void SayAttachResult(int result, int* said);
    void Publish(const Sample& sample);
    bool SleepUnlessStopping(int ms);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    FeedStatus status_;
    Sample newest_{};
    // The library's copies land here first, outside the lock; Run() only.
    Sample incoming_{};
    std::thread thread_;
};

using RobotFeed = BlockFeed<RobotCalls>;
using CameraFeed = BlockFeed<CameraCalls>;

// Whether (session, frame_id) names a sample other than the one in stamp.
inline bool IsOther(const dq_stamp& stamp, uint64_t session, int32_t frame_id) {
    return session == 0 || stamp.session != session || stamp.frame_id != frame_id;
}

extern template class BlockFeed<RobotCalls>;
extern template class BlockFeed<CameraCalls>;

}  // namespace live_view
