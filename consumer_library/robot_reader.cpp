// dq_robot_*: whole samples of the robot block, mapped directly (it is a
// plain named block of 80 bytes).
#include <cerrno>
#include <new>

#include "common/dromvel_block.h"
#include "consumer_library/dromvel_qeb.h"
#include "consumer_library/result_codes.h"
#include "consumer_library/sync_reader.h"

// The handle behind dq_robot: the mapped 80-byte block, its copy marks opened by the block's name,
// and the block's start typed by its layout. dq_robot_open fills all three before giving the
// handle out, and dq_robot_close takes them down in the reverse order.
struct dq_robot {
    const DromvelBlock* view = nullptr;  // block.view, beside the sync word's address for a read
    dq::SyncView sync;
    platform::NamedBlock block;
};

namespace {

// The header's copy knows the block's layout by its offsets.
static_assert(offsetof(DromvelBlock, header.frame_id) == 4 && offsetof(DromvelBlock, header.elapsed_seconds) == 16 &&
                  offsetof(DromvelBlock, sample.odometryLeft) == 60 && offsetof(DromvelBlock, fill) == 76,
              "the block as dq_internal_copy_robot_sample reads it");
// A field added to or moved in dq_stamp or dq_robot_sample fails the build here instead of letting
// the inline copy put values in the wrong place. 88 bytes = a 32-byte stamp (8 session, four
// 4-byte words, 8 elapsed) + fourteen 4-byte words.
static_assert(offsetof(dq_robot_sample, stamp.frame_id) == 8 && offsetof(dq_robot_sample, stamp.reserved) == 20 &&
                  offsetof(dq_robot_sample, stamp.elapsed) == 24 && offsetof(dq_robot_sample, odometryRight) == 72 &&
                  offsetof(dq_robot_sample, reserved) == 84 && sizeof(dq_robot_sample) == 88,
              "the sample as dq_internal_copy_robot_sample writes it");

// dq::ReadWhole repeats the inline copy until the sync marks show that no producer copy overlapped
// it, or until deadline_ns passes. It writes the session of the kept copy through session. The
// copy has no failure of its own, so the lambda always answers true.
inline int ReadSample(dq_robot* robot, dq_robot_sample* sample, uint64_t* session, int64_t deadline_ns) {
    const auto* block = reinterpret_cast<const unsigned char*>(robot->view);
    return dq::ReadWhole(
        robot->sync,
        [block, sample] {
            dq_internal_copy_robot_sample(block, sample);
            return true;
        },
        session, deadline_ns);
}

// A sample and its origin from one whole copy.
int ReadSampleAndOrigin(dq_robot* robot, dq_robot_sample* sample, dq_robot_origin* origin, uint64_t* session,
                        int64_t deadline_ns) {
    const auto* block = reinterpret_cast<const unsigned char*>(robot->view);
    const BlockSync* sync = robot->sync.sync;
    SampleMeasure measure;
    bool told = false;
    const int result = dq::ReadWhole(
        robot->sync,
        [block, sample, sync, &measure, &told] {
            dq_internal_copy_robot_sample(block, sample);
            // The measure is read inside the same attempt as the sample, so a retried copy rereads
            // both and the origin always matches the kept sample.
            told = block_sync::ReadMeasure(sync, block_sync::SampleSession(sync), &measure);
            return true;
        },
        session, deadline_ns);
    // On any result but DQ_OK the origin is left untouched, as the header's scratch rule allows.
    if (result != DQ_OK) return result;
    *origin = dq_robot_origin{};
    // The origin is zeroed first, so a producer that gives no measure yields DQ_ORIGIN_UNKNOWN (0)
    // with an all-zero stamp.
    if (!told) return result;
    origin->origin = measure.measured ? DQ_ORIGIN_MEASURED : DQ_ORIGIN_REPEATED;
    if (measure.any_measured) {
        // The measured stamp belongs to the sample's own session, so it takes the session of the
        // whole copy just kept.
        origin->measured.session = *session;
        origin->measured.frame_id = measure.measured_frame_id;
        origin->measured.stamp_sec = measure.measured_stamp_sec;
        origin->measured.stamp_usec = measure.measured_stamp_usec;
        origin->measured.elapsed = measure.measured_elapsed;
    }
    return result;
}

// WaitContext lets the single ReadForWait callback serve both dq_robot_wait (origin null) and
// dq_robot_wait_origin through dq::Reader's void pointer.
struct WaitContext {
    dq_robot* robot;
    dq_robot_sample* sample;
    dq_robot_origin* origin;  // null: the sample alone
};

int ReadForWait(void* context, uint64_t* session, int64_t deadline_ns) {
    auto* c = static_cast<WaitContext*>(context);
    if (c->origin != nullptr) return ReadSampleAndOrigin(c->robot, c->sample, c->origin, session, deadline_ns);
    return ReadSample(c->robot, c->sample, session, deadline_ns);
}

// Gives WaitNewer the frame id of the copy just made, so it can compare that id with the one the
// caller waits after.
int32_t FrameIdForWait(void* context) { return static_cast<WaitContext*>(context)->sample->stamp.frame_id; }

}  // namespace

extern "C" {

// The steps run in order: open the named block, map it, then open its sync. The first error stops
// the rest and goes through ResultOfError (ENOENT becomes DQ_NO_BLOCK), and *robot stays null.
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

// The lambda adapts the typed open to the void** signature that OpenWaiting takes.
int dq_robot_open_wait(dq_robot** robot, double timeout_seconds) {
    return dq::OpenWaiting([](void** handle) { return dq_robot_open(reinterpret_cast<dq_robot**>(handle)); },
                           reinterpret_cast<void**>(robot), timeout_seconds);
}

int dq_robot_open_problem(int result, char* text, int size) {
    return dq::OpenProblem(result, kDromvelBlockName, text, size);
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
    // The session is written straight into the sample's stamp. dq::kReadPatience bounds how long
    // copies under way are retried.
    return ReadSample(robot, sample, &sample->stamp.session, dq::kReadPatience);
}

// The view starts with null pointers and keeps them unless layout matches. dq_robot_read_view then
// sends every read to dq_robot_read.
int dq_robot_get_view(dq_robot* robot, int layout, dq_robot_view* view) {
    if (view == nullptr) return DQ_BAD_ARGUMENT;
    *view = dq_robot_view{robot, nullptr, nullptr, nullptr};
    if (robot == nullptr) return DQ_BAD_ARGUMENT;
    if (layout == DQ_ROBOT_VIEW_LAYOUT) {
        view->block = reinterpret_cast<const unsigned char*>(robot->view);
        view->sequence = &robot->sync.sync->sequence;
        view->session = &robot->sync.sync->sample_session;
    }
    return DQ_OK;
}

int dq_robot_wait(dq_robot* robot, uint64_t session, int32_t frame_id, double timeout_seconds,
                  dq_robot_sample* sample) {
    // Writing !(timeout >= 0) rejects NaN as well as negative time-outs.
    if (robot == nullptr || sample == nullptr || !(timeout_seconds >= 0.0)) return DQ_BAD_ARGUMENT;
    WaitContext context{robot, sample, nullptr};
    const dq::Reader reader{ReadForWait, FrameIdForWait, &context};
    return dq::WaitNewer(robot->sync, reader, &sample->stamp.session, session, frame_id, timeout_seconds);
}

int dq_robot_read_origin(dq_robot* robot, dq_robot_sample* sample, dq_robot_origin* origin) {
    if (robot == nullptr || sample == nullptr || origin == nullptr) return DQ_BAD_ARGUMENT;
    return ReadSampleAndOrigin(robot, sample, origin, &sample->stamp.session, dq::kReadPatience);
}

int dq_robot_wait_origin(dq_robot* robot, uint64_t session, int32_t frame_id, double timeout_seconds,
                         dq_robot_sample* sample, dq_robot_origin* origin) {
    if (robot == nullptr || sample == nullptr || origin == nullptr || !(timeout_seconds >= 0.0)) {
        return DQ_BAD_ARGUMENT;
    }
    WaitContext context{robot, sample, origin};
    const dq::Reader reader{ReadForWait, FrameIdForWait, &context};
    return dq::WaitNewer(robot->sync, reader, &sample->stamp.session, session, frame_id, timeout_seconds);
}

int dq_robot_producer_alive(dq_robot* robot) { return robot != nullptr && dq::ProducerAlive(robot->sync) ? 1 : 0; }

uint64_t dq_robot_producer_session(dq_robot* robot) { return robot != nullptr ? dq::ProducerSession(robot->sync) : 0; }

}  // extern "C"
