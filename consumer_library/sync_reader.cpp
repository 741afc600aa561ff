#include "consumer_library/sync_reader.h"

#include <cerrno>

#include "common/frame_id.h"
#include "consumer_library/dromvel_qeb.h"
#include "platform/clock.h"

namespace dq {
namespace {

// How long a plain read waits at most for a copy under way to end.
constexpr int64_t kReadPatienceNs = 500 * 1000000LL;

bool Newer(uint64_t sample_session, int32_t sample_frame_id, uint64_t session, int32_t frame_id) {
    return sample_session != session || FrameIdAfter(sample_frame_id, frame_id);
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

namespace {

// After a read met copies under way: DQ_OK to try again at once, or
// DQ_NONE to give up (its writer died in the middle of a copy, or the
// deadline passed). May sleep until the copy under way ends.
int AfterCopiesMet(const SyncView& view, uint32_t seq, int64_t* deadline_ns) {
    BlockSync* sync = view.sync;
    // Its writer died in the middle: nothing whole until the next producer copies.
    if ((seq & 1u) != 0 && !ProducerAlive(view)) return DQ_NONE;
    // The clock is read only here: a read that meets no copy reads none.
    // The deadline is looked at before anything else, as a writer that keeps
    // copying may end a copy in every look and never leave one under way.
    const int64_t now = platform::MonotonicNanoseconds();
    if (*deadline_ns == kReadPatience) *deadline_ns = now + kReadPatienceNs;
    const int64_t left = *deadline_ns - now;
    if (left <= 0) return DQ_NONE;
    // Sleep until the copy under way ends rather than spin against a writer
    // that may have lost its processor. The wake word is read before the
    // sequence is looked at again, so that a copy that ends in between ends
    // the sleep at once.
    const uint32_t wake = block_sync::WakeCount(sync);
    if ((block_sync::ReadBegin(sync) & 1u) == 0) return DQ_OK;
    block_sync::SleepUntilCopy(sync, wake, left);
    return DQ_OK;
}

}  // namespace

int ReadWholeAgain(const SyncView& view, bool (*copy)(void*), void* context, uint64_t* session, int64_t deadline_ns,
                   uint32_t seq) {
    // A copy that ended meanwhile is looked past a few times at once: the
    // next one is far off. Copies that keep coming, or one under way, are
    // slept through.
    constexpr int kLooksBeforeSleep = 4;
    auto copy_once = [&] { return copy(context); };
    for (int looks = 0;; ++looks) {
        if ((seq & 1u) != 0 || looks >= kLooksBeforeSleep) {
            if (AfterCopiesMet(view, seq, &deadline_ns) != DQ_OK) return DQ_NONE;
            looks = 0;
        }
        const int result = TryReadWhole(view.sync, copy_once, session, &seq);
        if (result != kCopyUnderWay) return result;
    }
}

int WaitNewer(const SyncView& view, const Reader& reader, uint64_t* out_session, uint64_t session, int32_t frame_id,
              double timeout_seconds) {
    const double capped = timeout_seconds > 1e6 ? 1e6 : timeout_seconds;  // about 11 days: no overflow
    const int64_t deadline = platform::MonotonicNanoseconds() + static_cast<int64_t>(capped * 1e9);
    BlockSync* sync = view.sync;

    if (session == 0) {
        // Newer than whatever the block holds now; session 0 never labels a
        // copy, so with nothing whole now any copy counts.
        uint64_t now_session = 0;
        if (reader.read(reader.context, &now_session, deadline) == DQ_OK) {
            session = now_session;
            frame_id = reader.frame_id(reader.context);
        } else {
            frame_id = INT32_MAX;
        }
    }
    for (;;) {
        // Read the wake word before looking, so that a copy that ends
        // between the look and the sleep ends the sleep at once.
        const uint32_t wake = block_sync::WakeCount(sync);
        uint64_t copy_session = 0;
        if (reader.read(reader.context, &copy_session, deadline) == DQ_OK &&
            Newer(copy_session, reader.frame_id(reader.context), session, frame_id)) {
            *out_session = copy_session;
            return DQ_OK;
        }
        const int64_t left = deadline - platform::MonotonicNanoseconds();
        if (left <= 0) return DQ_NONE;
        block_sync::SleepUntilCopy(sync, wake, left);
    }
}

}  // namespace dq
