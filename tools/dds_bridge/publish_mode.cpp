#include "tools/dds_bridge/publish_mode.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/frame_id.h"
#include "consumer_library/dromvel_qeb.h"
#include "platform/stoppable_wait.h"
#include "tools/dds_bridge/ros_topics.h"

namespace dds_bridge {

namespace {

// How long one wait in the library lasts before the thread looks at the
// stop latch and the producer's liveness again, and how often a missing
// block is looked for (the library has no wait for a block to appear).
constexpr double kWaitSeconds = 0.2;
constexpr int kAttachRetryMs = 250;

// Both blocks' library calls and their message under one set of names.
struct CameraSide {
    using Handle = dq_camera;
    using Sample = dq_picture;
    using Message = sensor_msgs_msg_dds__CompressedImage_;
    static constexpr const char* kBlock = "QEBClientSharedMemoryFile";
    static constexpr const char* kProducer = "QebFeeder";
    static constexpr const char* kSamples = "pictures";
    static int Open(Handle** h) { return dq_camera_open(h); }
    static void Close(Handle* h) { dq_camera_close(h); }
    static int Wait(Handle* h, uint64_t session, int32_t id, Sample* s) {
        return dq_camera_wait(h, session, id, kWaitSeconds, s);
    }
    static int Alive(Handle* h) { return dq_camera_producer_alive(h); }
    static uint64_t Session(Handle* h) { return dq_camera_producer_session(h); }
    static void Init(Message* m) { m->format = const_cast<char*>("jpeg"); }
    // The message points into the picture: nothing is copied before the write.
    static void Fill(const Sample& s, Message* m) {
        m->header.stamp.sec = s.stamp.stamp_sec;
        m->header.stamp.nanosec = static_cast<uint32_t>(s.stamp.stamp_usec) * 1000u;
        m->data._buffer = const_cast<uint8_t*>(s.jpeg);
        m->data._length = static_cast<uint32_t>(s.length);
        m->data._maximum = m->data._length;
        m->data._release = false;
    }
};

struct RobotSide {
    using Handle = dq_robot;
    using Sample = dq_robot_sample;
    using Message = dromvel_qeb_msgs_msg_dds__RobotSample_;
    static constexpr const char* kBlock = "DromvelSharedMemoryFile";
    static constexpr const char* kProducer = "DromvelFeeder";
    static constexpr const char* kSamples = "samples";
    static int Open(Handle** h) { return dq_robot_open(h); }
    static void Close(Handle* h) { dq_robot_close(h); }
    static int Wait(Handle* h, uint64_t session, int32_t id, Sample* s) {
        return dq_robot_wait(h, session, id, kWaitSeconds, s);
    }
    static int Alive(Handle* h) { return dq_robot_producer_alive(h); }
    static uint64_t Session(Handle* h) { return dq_robot_producer_session(h); }
    static void Init(Message*) {}
    static void Fill(const Sample& s, Message* m) {
        m->header.stamp.sec = s.stamp.stamp_sec;
        m->header.stamp.nanosec = static_cast<uint32_t>(s.stamp.stamp_usec) * 1000u;
        m->session = s.stamp.session;
        m->frame = s.stamp.frame_id;
        m->elapsed = s.stamp.elapsed;
        // A producer writes the flag as 1 with every copy it makes.
        m->connected = true;
        m->bat_voltage = s.batVoltage;
        m->speed_front_left = s.speedFrontLeft;
        m->speed_rear_left = s.speedRearLeft;
        m->speed_front_right = s.speedFrontRight;
        m->speed_rear_right = s.speedRearRight;
        m->ir_left = s.irLeft;
        m->ir_right = s.irRight;
        m->ir_left2 = s.irLeft2;
        m->ir_right2 = s.irRight2;
        m->odometry_left = s.odometryLeft;
        m->odometry_right = s.odometryRight;
        m->left_speed = s.leftSpeed;
        m->right_speed = s.rightSpeed;
    }
};

// What a forwarder last said about its block, so that each change is said once.
enum class Seen { kNothing, kNoBlock, kNoProducer, kProducer };

template <class Side>
class Forwarder {
public:
    Forwarder(dds_entity_t writer, const char* frame_id) : writer_(writer) {
        message_.header.frame_id = const_cast<char*>(frame_id);
        Side::Init(&message_);
    }
    void Run();
    bool failed() const { return failed_; }
    // Says how many samples went out, and how many the producer wrote over
    // before this bridge could read them (a machine too busy for the rate).
    void SaySummary() const;

private:
    void Say(Seen now, uint64_t session, int result);

    dds_entity_t writer_;
    typename Side::Message message_{};
    // The library's copies land here: a picture is too big for a stack.
    typename Side::Sample sample_{};
    Seen seen_ = Seen::kNothing;
    uint64_t said_session_ = 0;  // a quick restart is said too
    bool failed_ = false;
    unsigned long long forwarded_ = 0;
    unsigned long long overwritten_ = 0;
};

template <class Side>
void Forwarder<Side>::SaySummary() const {
    std::printf("--> Forwarded %llu %s of \"%s\"; %llu more %s written over in the block before %s could be read.\n",
                forwarded_, Side::kSamples, Side::kBlock, overwritten_, overwritten_ == 1 ? "was" : "were",
                overwritten_ == 1 ? "it" : "they");
}

template <class Side>
void Forwarder<Side>::Say(Seen now, uint64_t session, int result) {
    if (now == seen_ && session == said_session_) return;
    seen_ = now;
    said_session_ = session;
    switch (now) {
        case Seen::kNoBlock:
            std::printf("--> No block \"%s\" (%s): waiting for %s.\n", Side::kBlock, dq_result_text(result),
                        Side::kProducer);
            break;
        case Seen::kNoProducer:
            std::printf("--> No live %s publishes into \"%s\": waiting for one.\n", Side::kProducer, Side::kBlock);
            break;
        case Seen::kProducer:
            std::printf("--> %s publishes into \"%s\" (session %llu): forwarding.\n", Side::kProducer, Side::kBlock,
                        static_cast<unsigned long long>(session));
            break;
        case Seen::kNothing:
            break;
    }
}

template <class Side>
void Forwarder<Side>::Run() {
    typename Side::Handle* handle = nullptr;
    uint64_t session = 0;  // the newest sample forwarded; 0 before the first
    int32_t frame_id = 0;
    while (!platform::StopLatchRaised()) {
        if (handle == nullptr) {
            const int opened = Side::Open(&handle);
            if (opened != DQ_OK) {
                handle = nullptr;
                Say(Seen::kNoBlock, 0, opened);
                platform::SleepUnlessStopped(kAttachRetryMs);
                continue;
            }
        }
        const uint64_t producer = Side::Alive(handle) == 1 ? Side::Session(handle) : 0;
        Say(producer != 0 ? Seen::kProducer : Seen::kNoProducer, producer, DQ_OK);
        // Session 0 at first: only what is published from now on, never
        // the sample an old producer left in the block.
        const int waited = Side::Wait(handle, session, frame_id, &sample_);
        if (waited == DQ_OK) {
            // Frame ids count up by one within a session: a jump is what
            // the producer wrote while this thread was not looking.
            if (session != 0 && sample_.stamp.session == session &&
                FrameIdAfter(sample_.stamp.frame_id, NextFrameId(frame_id))) {
                overwritten_ += static_cast<uint32_t>(sample_.stamp.frame_id) - static_cast<uint32_t>(frame_id) - 1u;
            }
            session = sample_.stamp.session;
            frame_id = sample_.stamp.frame_id;
            Side::Fill(sample_, &message_);
            const dds_return_t written = dds_write(writer_, &message_);
            if (written < 0) {
                std::fprintf(stderr, "*** dds_bridge: writing to DDS failed: %s\n", dds_strretcode(written));
                failed_ = true;
                platform::RaiseStopLatch();
            } else {
                ++forwarded_;
            }
        } else if (waited < 0) {
            // The block went bad under us: attach again.
            Side::Close(handle);
            handle = nullptr;
            Say(Seen::kNoBlock, 0, waited);
        }
    }
    if (handle != nullptr) Side::Close(handle);
}

dds_entity_t CreateWriter(const DdsLink& link, dds_entity_t topic) {
    if (topic == 0) return 0;
    const dds_entity_t writer = dds_create_writer(link.participant, topic, link.qos, nullptr);
    if (writer < 0) std::fprintf(stderr, "*** dds_bridge: creating a DDS writer failed: %s\n", dds_strretcode(writer));
    return writer;
}

}  // namespace

int RunPublish(const BridgeOptions& options, const DdsLink& link) {
    const dds_entity_t camera_writer = CreateWriter(link, link.camera_topic);
    const dds_entity_t robot_writer = CreateWriter(link, link.robot_topic);
    if (camera_writer < 0 || robot_writer < 0) return 1;

    // Static: a picture's room is too big for a stack.
    static Forwarder<CameraSide> camera(camera_writer, options.camera_frame_id.c_str());
    static Forwarder<RobotSide> robot(robot_writer, options.robot_frame_id.c_str());
    std::thread camera_thread;
    if (camera_writer != 0) camera_thread = std::thread([] { camera.Run(); });
    if (robot_writer != 0) robot.Run();
    if (camera_thread.joinable()) camera_thread.join();
    if (camera_writer != 0) camera.SaySummary();
    if (robot_writer != 0) robot.SaySummary();
    return camera.failed() || robot.failed() ? 1 : 0;
}

}  // namespace dds_bridge
