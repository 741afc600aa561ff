#pragma once
// The readers' side of the whole-copy protocol (common/block_sync.h), shared
// by the robot and camera handles: whole copies, waits, liveness.
#include <cstdint>

#include "common/block_sync.h"
#include "platform/named_block.h"

namespace dq {

// The companion of one block, held for as long as a handle lives: a producer
// that restarts then finds the same companion, and the handle's waits keep
// sleeping on the word that producer wakes.
struct SyncView {
    platform::NamedBlock block;
    BlockSync* sync = nullptr;
};

// Joins (creating when missing) the companion of block_name. Returns 0 or
// the platform's error code.
int OpenSync(const char* block_name, SyncView* view);
void CloseSync(SyncView* view);

bool ProducerAlive(const SyncView& view);
uint64_t ProducerSession(const SyncView& view);

// A deadline for ReadWhole: half a second from the first need to wait.
constexpr int64_t kReadPatience = -1;

// After a read met copies under way: DQ_OK to try again at once, or
// DQ_NONE to give up (its writer died in the middle of a copy, or the
// deadline passed). May sleep until the copy under way ends.
int AfterCopiesMet(const SyncView& view, uint32_t seq, int64_t* deadline_ns);

// DQ_OK with *session set, or DQ_NONE when the block holds nothing whole.
// copy(out) copies from the block into out and returns false when what it
// read cannot be a whole payload (a length out of range, say). A copy under
// way is waited for (it ends within microseconds unless its writer died,
// which ProducerAlive tells), up to deadline_ns on the monotonic clock, or
// kReadPatience. Inline, so that the copy is too: a read costs little more
// than the bytes it copies.
template <class Copy>
int ReadWhole(const SyncView& view, Copy copy, uint64_t* session, int64_t deadline_ns) {
    constexpr int kTriesBeforeSleep = 4;
    const BlockSync* sync = view.sync;
    for (int tries = 0;; ++tries) {
        // The one place where a copy races with the writer by design: what
        // it reads is kept only when the sequence shows no copy touched it.
        const uint32_t seq = block_sync::ReadBegin(sync);
        if ((seq & 1u) == 0) {
            const uint64_t copy_session = block_sync::SampleSession(sync);
            const bool sane = copy();
            if (block_sync::ReadEnd(sync, seq)) {
                // Session 0: nothing was ever published under the protocol.
                if (copy_session == 0 || !sane) return 0;  // DQ_NONE
                *session = copy_session;
                return 1;  // DQ_OK
            }
            if (tries < kTriesBeforeSleep) continue;  // a copy ended meanwhile: the next is far off
        }
        if (AfterCopiesMet(view, seq, &deadline_ns) != 1) return 0;
        tries = 0;
    }
}

// One handle's reading for WaitNewer: read makes one ReadWhole into the
// caller's output, frame_id gives that output's frame id.
struct Reader {
    int (*read)(void* context, uint64_t* session, int64_t deadline_ns);
    int32_t (*frame_id)(void* context);
    void* context;
};

// Waits until the block holds a whole copy newer than (session, frame_id)
// (see dq_robot_wait). DQ_OK with *out_session set, or DQ_NONE on time-out.
int WaitNewer(const SyncView& view, const Reader& reader, uint64_t* out_session, uint64_t session, int32_t frame_id,
              double timeout_seconds);

}  // namespace dq
