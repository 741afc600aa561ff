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

// Copies a payload under the protocol: copy(out) copies from the block
// into out and returns false when what it read cannot be a whole payload
// (a length out of range, say). The result also gives the copy's session.
using CopyFunction = bool (*)(const void* block, void* out);

// A deadline for ReadWhole: half a second from the first need to wait.
constexpr int64_t kReadPatience = -1;

// DQ_OK with *session set, or DQ_NONE when the block holds nothing whole.
// A copy under way is waited for (it ends within microseconds unless its
// writer died, which ProducerAlive tells), up to deadline_ns on the
// monotonic clock, or kReadPatience.
int ReadWhole(const SyncView& view, const void* block, CopyFunction copy, void* out, uint64_t* session,
              int64_t deadline_ns);

// Waits until the block holds a whole copy newer than (session, frame_id)
// (see dq_robot_wait); frame_id_of reads the frame id of a copy in out.
int WaitNewer(const SyncView& view, const void* block, CopyFunction copy, void* out, uint64_t* out_session,
              int32_t (*frame_id_of)(const void* out), uint64_t session, int32_t frame_id, double timeout_seconds);

}  // namespace dq
