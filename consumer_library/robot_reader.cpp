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
// session, which the protocol gives).
bool CopySample(const void* block, void* out) {
    const auto* image = static_cast<const DromvelBlock*>(block);
    auto* sample = static_cast<dq_robot_sample*>(out);
    static_assert(offsetof(dq_stamp, stamp_usec) - offsetof(dq_stamp, frame_id) ==
                      offsetof(BlockHeader, stamp) + offsetof(TimeValue, tv_usec) - offsetof(BlockHeader, frame_id),
                  "frame id and time stamp side by side in both");
    static_assert(offsetof(dq_robot_sample, rightSpeed) - offsetof(dq_robot_sample, batVoltage) + 4 ==
                      sizeof(DromvelSample),
                  "the 13 fields in block order");
    std::memcpy(&sample->stamp.frame_id, &image->header.frame_id, 12);
    std::memcpy(&sample->stamp.elapsed, &image->header.elapsed_seconds, sizeof(double));
    std::memcpy(&sample->batVoltage, &image->sample, sizeof(DromvelSample));
    return true;
}

int32_t FrameIdOf(const void* out) { return static_cast<const dq_robot_sample*>(out)->stamp.frame_id; }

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
    uint64_t session = 0;
    const int result = dq::ReadWhole(robot->sync, robot->block.view, CopySample, sample, &session,
                                     dq::kReadPatience);
    if (result != DQ_OK) return result;
    sample->stamp.session = session;
    sample->stamp.reserved = 0;
    sample->reserved = 0;
    return DQ_OK;
}

int dq_robot_wait(dq_robot* robot, uint64_t session, int32_t frame_id, double timeout_seconds,
                  dq_robot_sample* sample) {
    if (robot == nullptr || sample == nullptr || !(timeout_seconds >= 0.0)) return DQ_BAD_ARGUMENT;
    uint64_t copy_session = 0;
    const int result = dq::WaitNewer(robot->sync, robot->block.view, CopySample, sample, &copy_session, FrameIdOf,
                                     session, frame_id, timeout_seconds);
    if (result != DQ_OK) return result;
    sample->stamp.session = copy_session;
    sample->stamp.reserved = 0;
    sample->reserved = 0;
    return DQ_OK;
}

int dq_robot_producer_alive(dq_robot* robot) { return robot != nullptr && dq::ProducerAlive(robot->sync) ? 1 : 0; }

uint64_t dq_robot_producer_session(dq_robot* robot) { return robot != nullptr ? dq::ProducerSession(robot->sync) : 0; }

}  // extern "C"
