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
    BlockSync* sync = nullptr;  // first: a read's pointers lie side by side in its handle
    platform::NamedBlock block;
};

// Joins (creating when missing) the companion of block_name. Returns 0 or
// the platform's error code.
int OpenSync(const char* block_name, SyncView* view);
void CloseSync(SyncView* view);

bool ProducerAlive(const SyncView& view);
uint64_t ProducerSession(const SyncView& view);

// A deadline for ReadWhole: half a second from the first need to wait.
constexpr int64_t kReadPatience = -1;

// What TryReadWhole returns when it met a copy under way.
constexpr int kCopyUnderWay = 2;

// One look without waiting: DQ_OK with *session set, DQ_NONE when the block
// holds nothing whole, or kCopyUnderWay with *seq the sequence it met.
// copy() copies from the block into the caller's output and returns false
// when what it read cannot be a whole payload (a length out of range, say).
template <class Copy>
inline int TryReadWhole(const BlockSync* sync, Copy& copy, uint64_t* session, uint32_t* seq) {
    // The one place where a copy races with the writer by design: what it
    // reads is kept only when the sequence shows no copy touched it.
    *seq = block_sync::ReadBegin(sync);
    if ((*seq & 1u) != 0) return kCopyUnderWay;
    const uint64_t copy_session = block_sync::SampleSession(sync);
    const bool sane = copy();
    if (!block_sync::ReadEnd(sync, *seq)) return kCopyUnderWay;
    // Session 0: nothing was ever published under the protocol.
    if (copy_session == 0 || !sane) return 0;  // DQ_NONE
    *session = copy_session;
    return 1;  // DQ_OK
}

// The rest of a read whose first look met a copy under way (seq): looks
// again, and sleeps until the copy ends when copies keep coming. Out of
// line, as it is rare; copy(context) makes one copy.
int ReadWholeAgain(const SyncView& view, bool (*copy)(void*), void* context, uint64_t* session, int64_t deadline_ns,
                   uint32_t seq);

// DQ_OK with *session set, or DQ_NONE when the block holds nothing whole.
// A copy under way is waited for (it ends within microseconds unless its
// writer died, which ProducerAlive tells), up to deadline_ns on the
// monotonic clock, or kReadPatience. The first look is inline, so that a
// read that meets no copy costs little more than the bytes it copies.
template <class Copy>
inline int ReadWhole(const SyncView& view, Copy copy, uint64_t* session, int64_t deadline_ns) {
    uint32_t seq = 0;
    const int result = TryReadWhole(view.sync, copy, session, &seq);
    if (result != kCopyUnderWay) return result;
    // A copy of the copier of its own, so that the inline path keeps it in registers.
    Copy again = copy;
    return ReadWholeAgain(
        view, [](void* context) { return (*static_cast<Copy*>(context))(); }, &again, session, deadline_ns, seq);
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
