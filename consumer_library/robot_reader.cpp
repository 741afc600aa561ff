// dq_robot_*: whole samples of the robot block, mapped directly (it is a
// plain named block of 80 bytes).
#include <cerrno>
#include <cstring>
#include <new>

#include "common/dromvel_block.h"
#include "consumer_library/dromvel_qeb.h"
#include "consumer_library/result_codes.h"
#include "consumer_library/sync_reader.h"

struct dq_robot {
    platform::NamedBlock block;
    dq::SyncView sync;
};

namespace {

// Copies the block's stamps and sample into a dq_robot_sample (all but the
// session, which the protocol gives), reserved fields 0. In few wide
// copies: the first takes the elapsed seconds' first half along into the
// reserved word, zeroed right after; the last carries rightSpeed with the
// trailing reserved word 0 in one 8-byte store (little-endian, as the block).
inline void CopySample(const DromvelBlock* image, dq_robot_sample* sample) {
    static_assert(offsetof(dq_stamp, stamp_usec) - offsetof(dq_stamp, frame_id) ==
                      offsetof(BlockHeader, stamp) + offsetof(TimeValue, tv_usec) - offsetof(BlockHeader, frame_id),
                  "frame id and time stamp side by side in both");
    static_assert(offsetof(dq_robot_sample, rightSpeed) - offsetof(dq_robot_sample, batVoltage) + 4 ==
                      sizeof(DromvelSample),
                  "the 13 fields in block order");
    static_assert(offsetof(dq_stamp, reserved) == offsetof(dq_stamp, stamp_usec) + 4, "the reserved word after the stamp");
    std::memcpy(&sample->stamp.frame_id, &image->header.frame_id, 16);
    sample->stamp.reserved = 0;
    std::memcpy(&sample->stamp.elapsed, &image->header.elapsed_seconds, sizeof(double));
    std::memcpy(&sample->batVoltage, &image->sample, sizeof(DromvelSample) - 4);
    const uint64_t last = static_cast<uint32_t>(image->sample.rightSpeed);
    static_assert(offsetof(dq_robot_sample, reserved) == offsetof(dq_robot_sample, rightSpeed) + 4 &&
                      sizeof(dq_robot_sample) == offsetof(dq_robot_sample, reserved) + 4,
                  "rightSpeed, then the reserved word, at the end");
    std::memcpy(&sample->rightSpeed, &last, 8);
}

inline int ReadSample(dq_robot* robot, dq_robot_sample* sample, uint64_t* session, int64_t deadline_ns) {
    const auto* image = static_cast<const DromvelBlock*>(robot->block.view);
    return dq::ReadWhole(
        robot->sync,
        [image, sample] {
            CopySample(image, sample);
            return true;
        },
        session, deadline_ns);
}

struct WaitContext {
    dq_robot* robot;
    dq_robot_sample* sample;
};

int ReadForWait(void* context, uint64_t* session, int64_t deadline_ns) {
    auto* c = static_cast<WaitContext*>(context);
    return ReadSample(c->robot, c->sample, session, deadline_ns);
}

int32_t FrameIdForWait(void* context) { return static_cast<WaitContext*>(context)->sample->stamp.frame_id; }

}  // namespace

extern "C" {

int dq_robot_open(dq_robot** robot) {
    if (robot == nullptr) return DQ_BAD_ARGUMENT;
    *robot = nullptr;
    auto* handle = new (std::nothrow) dq_robot;
    if (handle == nullptr) return DQ_SYSTEM_ERROR;
    int error = platform::OpenNamedBlock(kDromvelBlockName, kDromvelBlockSize, false, &handle->block);
    if (error == 0) error = platform::MapNamedBlock(&handle->block);
    if (error == 0) error = dq::OpenSync(kDromvelBlockName, &handle->sync);
    if (error != 0) {
        platform::UnmapNamedBlock(&handle->block);
        platform::CloseNamedBlock(&handle->block);
        delete handle;
        return dq::ResultOfError(error);
    }
    *robot = handle;
    return DQ_OK;
}

void dq_robot_close(dq_robot* robot) {
    if (robot == nullptr) return;
    dq::CloseSync(&robot->sync);
    platform::UnmapNamedBlock(&robot->block);
    platform::CloseNamedBlock(&robot->block);
    delete robot;
}

int dq_robot_read(dq_robot* robot, dq_robot_sample* sample) {
    if (robot == nullptr || sample == nullptr) return DQ_BAD_ARGUMENT;
    return ReadSample(robot, sample, &sample->stamp.session, dq::kReadPatience);
}

int dq_robot_wait(dq_robot* robot, uint64_t session, int32_t frame_id, double timeout_seconds,
                  dq_robot_sample* sample) {
    if (robot == nullptr || sample == nullptr || !(timeout_seconds >= 0.0)) return DQ_BAD_ARGUMENT;
    WaitContext context{robot, sample};
    const dq::Reader reader{ReadForWait, FrameIdForWait, &context};
    return dq::WaitNewer(robot->sync, reader, &sample->stamp.session, session, frame_id, timeout_seconds);
}

int dq_robot_producer_alive(dq_robot* robot) { return robot != nullptr && dq::ProducerAlive(robot->sync) ? 1 : 0; }

uint64_t dq_robot_producer_session(dq_robot* robot) { return robot != nullptr ? dq::ProducerSession(robot->sync) : 0; }

}  // extern "C"
