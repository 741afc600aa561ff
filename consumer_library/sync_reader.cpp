#include "consumer_library/sync_reader.h"

#include <cerrno>

#include "consumer_library/dromvel_qeb.h"
#include "platform/clock.h"

namespace dq {
namespace {

// A read that keeps meeting copies gives up after this many tries in a row
// and sleeps until the next copy ends instead.
constexpr int kTriesBeforeSleep = 4;
// How long a plain read waits at most for a copy under way to end.
constexpr int64_t kReadPatienceNs = 500 * 1000000LL;

bool Newer(uint64_t sample_session, int32_t sample_frame_id, uint64_t session, int32_t frame_id) {
    return sample_session != session || sample_frame_id > frame_id;
}

}  // namespace

int OpenSync(const char* block_name, SyncView* view) {
    char name[256];
    if (!BlockSyncName(block_name, name, sizeof name)) return EINVAL;
    int error = platform::OpenNamedBlock(name, kBlockSyncSize, true, &view->block);
    if (error == 0) error = platform::MapNamedBlock(&view->block);
    if (error != 0) {
        CloseSync(view);
        return error;
    }
    view->sync = static_cast<BlockSync*>(view->block.view);
    return 0;
}

void CloseSync(SyncView* view) {
    platform::UnmapNamedBlock(&view->block);
    platform::CloseNamedBlock(&view->block);
    view->sync = nullptr;
}

bool ProducerAlive(const SyncView& view) { return platform::NamedBlockHasWriter(&view.block); }

uint64_t ProducerSession(const SyncView& view) {
    if (!ProducerAlive(view)) return 0;
    return __atomic_load_n(&view.sync->producer_session, __ATOMIC_ACQUIRE);
}

// The one place where a copy races with the writer by design: what it
// reads is kept only when the sequence shows no copy touched the block.
int ReadWhole(const SyncView& view, const void* block, CopyFunction copy, void* out, uint64_t* session,
              int64_t deadline_ns) {
    BlockSync* sync = view.sync;
    for (int tries = 0;; ++tries) {
        const uint32_t seq = block_sync::ReadBegin(sync);
        if ((seq & 1u) == 0) {
            const uint64_t copy_session = block_sync::SampleSession(sync);
            const bool sane = copy(block, out);
            if (block_sync::ReadEnd(sync, seq)) {
                // Session 0: nothing was ever published under the protocol.
                if (copy_session == 0 || !sane) return DQ_NONE;
                *session = copy_session;
                return DQ_OK;
            }
            if (tries < kTriesBeforeSleep) continue;  // a copy ended meanwhile: the next is far off
        } else if (!ProducerAlive(view)) {
            return DQ_NONE;  // its writer died in the middle: nothing whole until the next producer copies
        }
        // Copies keep meeting us: sleep until the one under way ends rather
        // than spin against a writer that may have lost its processor. The
        // wake word is read before the sequence is looked at again, so that
        // a copy that ends in between ends the sleep at once.
        const uint32_t wake = block_sync::WakeCount(sync);
        if ((block_sync::ReadBegin(sync) & 1u) == 0) {
            tries = 0;
            continue;
        }
        // The clock is read only here: a read that meets no copy reads none.
        const int64_t now = platform::MonotonicNanoseconds();
        if (deadline_ns == kReadPatience) deadline_ns = now + kReadPatienceNs;
        const int64_t left = deadline_ns - now;
        if (left <= 0) return DQ_NONE;
        block_sync::SleepUntilCopy(sync, wake, left);
        tries = 0;
    }
}

int WaitNewer(const SyncView& view, const void* block, CopyFunction copy, void* out, uint64_t* out_session,
              int32_t (*frame_id_of)(const void* out), uint64_t session, int32_t frame_id, double timeout_seconds) {
    const int64_t start = platform::MonotonicNanoseconds();
    const double capped = timeout_seconds > 1e6 ? 1e6 : timeout_seconds;  // about 11 days: no overflow
    const int64_t deadline = start + static_cast<int64_t>(capped * 1e9);
    BlockSync* sync = view.sync;

    if (session == 0) {
        // Newer than whatever the block holds now; session 0 never labels a
        // copy, so with nothing whole now any copy counts.
        uint64_t now_session = 0;
        if (ReadWhole(view, block, copy, out, &now_session, kReadPatience) == DQ_OK) {
            session = now_session;
            frame_id = frame_id_of(out);
        } else {
            frame_id = INT32_MAX;
        }
    }
    for (;;) {
        // Read the wake word before looking, so that a copy that ends
        // between the look and the sleep ends the sleep at once.
        const uint32_t wake = block_sync::WakeCount(sync);
        uint64_t copy_session = 0;
        if (ReadWhole(view, block, copy, out, &copy_session, deadline) == DQ_OK &&
            Newer(copy_session, frame_id_of(out), session, frame_id)) {
            *out_session = copy_session;
            return DQ_OK;
        }
        const int64_t left = deadline - platform::MonotonicNanoseconds();
        if (left <= 0) return DQ_NONE;
        block_sync::SleepUntilCopy(sync, wake, left);
    }
}

}  // namespace dq
