#pragma once
// The companion of each shared block: a small named block of our own beside
// it ("<block name>.sync") that lets readers take whole copies, wait for new
// ones and tell a live producer, without a byte of the block itself changing
// meaning for readers that know nothing of it.
//
// A sequence lock: the one writer makes the sequence odd, copies into the
// block, makes it even again; a reader reads the sequence (even), copies,
// and keeps the copy only when the sequence is unchanged. After each copy the
// writer bumps the wake word, on which waiting readers sleep.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/wake_word.h"

struct BlockSync {
    uint32_t sequence;          // odd while a copy is under way
    uint32_t wake;              // +1 after every copy; readers sleep on it
    uint32_t waiters;           // readers asleep on wake
    uint32_t reserved0;
    uint64_t sample_session;    // session of the copy the block holds, written inside each copy
    uint64_t producer_session;  // session of the producer that holds the claim, set at its start
    // Where the copy's sample came from, written inside the same copy, so a
    // reader's whole copy comes with its own. Only a producer that measures
    // its samples (the robot's) writes them; they say nothing unless
    // measure_session equals sample_session.
    uint64_t measure_session;
    uint32_t measure_flags;     // kSampleMeasured, kSessionMeasured
    int32_t measured_frame_id;  // the newest sample of the session measured from a good answer
    int32_t measured_stamp_sec;
    int32_t measured_stamp_usec;
    uint64_t measured_elapsed;  // the bits of its elapsed seconds (a double)
};
static_assert(sizeof(BlockSync) == 64, "BlockSync is 64 bytes");
static_assert(offsetof(BlockSync, sample_session) == 16, "sessions 8-aligned");
static_assert(offsetof(BlockSync, measure_session) == 32 && offsetof(BlockSync, measured_elapsed) == 56,
              "the measure fields fill the last 32 bytes");

// measure_flags: this copy's sample was measured (else it repeats the
// newest measured one after a failed exchange); the session measured one.
constexpr uint32_t kSampleMeasured = 1u;
constexpr uint32_t kSessionMeasured = 2u;

// What a producer says of a sample's origin, inside its copy.
struct SampleMeasure {
    bool measured = false;          // this sample came from a good answer
    bool any_measured = false;      // the session has measured one (the fields below)
    int32_t measured_frame_id = 0;
    int32_t measured_stamp_sec = 0;
    int32_t measured_stamp_usec = 0;
    double measured_elapsed = 0.0;
};

constexpr int kBlockSyncSize = 64;
constexpr char kBlockSyncSuffix[] = ".sync";

// "<block_name>.sync" into out; false when it does not fit.
inline bool BlockSyncName(const char* block_name, char* out, std::size_t size) {
    const std::size_t length = std::strlen(block_name);
    if (length + sizeof kBlockSyncSuffix > size) return false;
    std::memcpy(out, block_name, length);
    std::memcpy(out + length, kBlockSyncSuffix, sizeof kBlockSyncSuffix);
    return true;
}

namespace block_sync {

// Writer: before the copy. A sequence left odd by a writer that died in the
// middle of a copy stays odd until this copy ends.
inline uint32_t BeginCopy(BlockSync* sync, uint64_t session) {
    const uint32_t odd = __atomic_load_n(&sync->sequence, __ATOMIC_RELAXED) | 1u;
    __atomic_store_n(&sync->sequence, odd, __ATOMIC_RELAXED);
    // Readers that see any byte of this copy also see the odd sequence.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&sync->sample_session, session, __ATOMIC_RELAXED);
    return odd;
}

// Writer: after the copy; wakes sleeping readers only when there are some.
inline void EndCopy(BlockSync* sync, uint32_t odd) {
    __atomic_store_n(&sync->sequence, odd + 1, __ATOMIC_RELEASE);
    __atomic_fetch_add(&sync->wake, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&sync->waiters, __ATOMIC_SEQ_CST) != 0) platform::WakeWordWaiters(&sync->wake);
}

// Writer, once it holds the claim: a copy that a dead writer left half done
// is marked as no copy at all (session 0), so that readers say "nothing
// whole" at once instead of waiting for the next copy to end it.
inline void ForgetTornCopy(BlockSync* sync) {
    const uint32_t seq = __atomic_load_n(&sync->sequence, __ATOMIC_RELAXED);
    if ((seq & 1u) == 0) return;
    __atomic_store_n(&sync->sample_session, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&sync->sequence, seq + 1, __ATOMIC_RELEASE);
}

// Writer, between BeginCopy and EndCopy: the origin of the sample copied.
inline void WriteMeasure(BlockSync* sync, uint64_t session, const SampleMeasure& m) {
    uint64_t elapsed_bits = 0;
    std::memcpy(&elapsed_bits, &m.measured_elapsed, sizeof elapsed_bits);
    // Atomic words, as readers copy them while the next copy may begin.
    __atomic_store_n(&sync->measure_flags,
                     (m.measured ? kSampleMeasured : 0u) | (m.any_measured ? kSessionMeasured : 0u), __ATOMIC_RELAXED);
    __atomic_store_n(&sync->measured_frame_id, m.measured_frame_id, __ATOMIC_RELAXED);
    __atomic_store_n(&sync->measured_stamp_sec, m.measured_stamp_sec, __ATOMIC_RELAXED);
    __atomic_store_n(&sync->measured_stamp_usec, m.measured_stamp_usec, __ATOMIC_RELAXED);
    __atomic_store_n(&sync->measured_elapsed, elapsed_bits, __ATOMIC_RELAXED);
    __atomic_store_n(&sync->measure_session, session, __ATOMIC_RELAXED);
}

// Reader, inside a whole copy: the origin of the sample, when the copy's
// producer told it (false: it did not).
inline bool ReadMeasure(const BlockSync* sync, uint64_t copy_session, SampleMeasure* m) {
    if (__atomic_load_n(&sync->measure_session, __ATOMIC_RELAXED) != copy_session || copy_session == 0) return false;
    const uint32_t flags = __atomic_load_n(&sync->measure_flags, __ATOMIC_RELAXED);
    m->measured = (flags & kSampleMeasured) != 0;
    m->any_measured = (flags & kSessionMeasured) != 0;
    m->measured_frame_id = __atomic_load_n(&sync->measured_frame_id, __ATOMIC_RELAXED);
    m->measured_stamp_sec = __atomic_load_n(&sync->measured_stamp_sec, __ATOMIC_RELAXED);
    m->measured_stamp_usec = __atomic_load_n(&sync->measured_stamp_usec, __ATOMIC_RELAXED);
    const uint64_t elapsed_bits = __atomic_load_n(&sync->measured_elapsed, __ATOMIC_RELAXED);
    std::memcpy(&m->measured_elapsed, &elapsed_bits, sizeof elapsed_bits);
    return true;
}

// Reader: the sequence to copy under; odd means a copy is under way.
inline uint32_t ReadBegin(const BlockSync* sync) { return __atomic_load_n(&sync->sequence, __ATOMIC_ACQUIRE); }

inline uint64_t SampleSession(const BlockSync* sync) { return __atomic_load_n(&sync->sample_session, __ATOMIC_RELAXED); }

// Reader: true when no copy touched the block since ReadBegin gave seq.
inline bool ReadEnd(const BlockSync* sync, uint32_t seq) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&sync->sequence, __ATOMIC_RELAXED) == seq;
}

inline uint32_t WakeCount(const BlockSync* sync) { return __atomic_load_n(&sync->wake, __ATOMIC_SEQ_CST); }

// Reader: sleeps until the wake word leaves seen, for at most timeout_ns.
inline void SleepUntilCopy(BlockSync* sync, uint32_t seen, int64_t timeout_ns) {
    __atomic_fetch_add(&sync->waiters, 1u, __ATOMIC_SEQ_CST);
    platform::WaitWhileWordIs(&sync->wake, seen, timeout_ns);
    __atomic_fetch_sub(&sync->waiters, 1u, __ATOMIC_SEQ_CST);
}

}  // namespace block_sync
