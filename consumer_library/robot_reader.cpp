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
    const DromvelBlock* view = nullptr;  // block.view, beside the sync word's address for a read
    dq::SyncView sync;
    platform::NamedBlock block;
};

namespace {

// Copies the block's stamps and sample into a dq_robot_sample (all but the
// session, which the protocol gives), reserved fields 0. The two layouts
// differ only by the reserved word after the stamp, so the copy is five
// 16-byte moves: the first and the last drop their top 4 bytes (the
// elapsed seconds' first half, which the second move carries, and the
// block's fill) into the reserved words.
inline void CopySample(const DromvelBlock* image, dq_robot_sample* sample) {
    static_assert(offsetof(dq_stamp, reserved) - offsetof(dq_stamp, frame_id) ==
                      offsetof(BlockHeader, elapsed_seconds) - offsetof(BlockHeader, frame_id) &&
                      offsetof(dq_stamp, elapsed) == offsetof(dq_stamp, reserved) + 4,
                  "frame id and time stamp side by side in both, then the reserved word, then the elapsed seconds");
    static_assert(offsetof(dq_robot_sample, reserved) - offsetof(dq_robot_sample, stamp.elapsed) ==
                          offsetof(DromvelBlock, fill) - offsetof(DromvelBlock, header.elapsed_seconds) &&
                      sizeof(dq_robot_sample) == offsetof(dq_robot_sample, reserved) + 4 &&
                      sizeof(DromvelBlock) == offsetof(DromvelBlock, fill) + 4,
                  "from the elapsed seconds on, the block's order, its fill where the reserved word is");
    using Lanes = uint32_t __attribute__((vector_size(16)));
    const Lanes keep_three = {~0u, ~0u, ~0u, 0u};
    const auto* block = reinterpret_cast<const unsigned char*>(image);
    auto* out = reinterpret_cast<unsigned char*>(sample);
    constexpr size_t kFrom = offsetof(DromvelBlock, header.elapsed_seconds);
    constexpr size_t kTo = offsetof(dq_robot_sample, stamp.elapsed);
    Lanes stamp, second, third, fourth, last;
    std::memcpy(&stamp, block + offsetof(DromvelBlock, header.frame_id), 16);
    std::memcpy(&second, block + kFrom, 16);
    std::memcpy(&third, block + kFrom + 16, 16);
    std::memcpy(&fourth, block + kFrom + 32, 16);
    std::memcpy(&last, block + kFrom + 48, 16);
    stamp &= keep_three;
    last &= keep_three;
    std::memcpy(out + offsetof(dq_robot_sample, stamp.frame_id), &stamp, 16);
    std::memcpy(out + kTo, &second, 16);
    std::memcpy(out + kTo + 16, &third, 16);
    std::memcpy(out + kTo + 32, &fourth, 16);
    std::memcpy(out + kTo + 48, &last, 16);
}

inline int ReadSample(dq_robot* robot, dq_robot_sample* sample, uint64_t* session, int64_t deadline_ns) {
    const DromvelBlock* image = robot->view;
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
    handle->view = static_cast<const DromvelBlock*>(handle->block.view);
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
