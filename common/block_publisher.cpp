/*
 * Claims the single-writer right to a block through its ".sync" companion and marks each copy into
 * the block with that companion's sequence lock. Claim opens and maps the companion, takes the
 * writer claim, clears any copy a dead writer left half done, then picks a fresh session and
 * publishes it as producer_session. BeginCopy, TellMeasure and EndCopy must bracket each copy, and
 * they do nothing until a Claim succeeds. Release zeroes producer_session only while a claim is
 * held, then closes everything; Claim calls it first, so claiming again starts clean. The OrSay
 * functions turn platform errors into console messages.
 */
#include "common/block_publisher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/block_refusal.h"

#include "platform/clock.h"

namespace {

// session, or the one after last when session is not past it.
uint64_t Past(uint64_t session, uint64_t last) { return session > last ? session : last + 1; }

// Sessions grow: the wall clock in microseconds, and always past the
// sessions the companion has seen, so a restart never repeats one. Past
// 2^64-1 they start again from 1, never 0 (0 labels no sample: every copy
// would read as nothing published) nor the last two sessions.
uint64_t NewSession(const BlockSync* sync) {
    int64_t seconds = 0;
    int32_t microseconds = 0;
    platform::WallClock(&seconds, &microseconds);
    // Microseconds since the epoch: seconds 1 and microseconds 5 give 1000005.
    const uint64_t now = static_cast<uint64_t>(seconds) * 1000000u + static_cast<uint64_t>(microseconds);
    const uint64_t last_producer = __atomic_load_n(&sync->producer_session, __ATOMIC_RELAXED);
    const uint64_t last_sample = __atomic_load_n(&sync->sample_session, __ATOMIC_RELAXED);
    // Example: now 100, last producer 150 and last sample 90 give Past(100,150) = 151, then
    // Past(151,90) = 151.
    uint64_t session = Past(Past(now, last_producer), last_sample);
    while (session == 0 || session == last_producer || session == last_sample) ++session;
    return session;
}

}  // namespace

int BlockPublisher::Claim(const char* block_name) {
    Release();
    char name[256];
    if (!BlockSyncName(block_name, name, sizeof name)) return EINVAL;
    // Each step runs only when the one before returned 0. On any failure, Release undoes whatever
    // part was already opened, mapped or claimed.
    int error = platform::OpenNamedBlock(name, kBlockSyncSize, true, &sync_block_);
    if (error == 0) error = platform::MapNamedBlock(&sync_block_);
    if (error == 0) error = platform::ClaimNamedBlockWriter(&sync_block_, &claim_);
    if (error != 0) {
        Release();
        return error;
    }
    sync_ = static_cast<BlockSync*>(sync_block_.view);
    // This runs only with the claim held, so no other writer can be mid-copy while the odd
    // sequence is closed.
    block_sync::ForgetTornCopy(sync_);
    session_ = NewSession(sync_);
    // The release store comes after the torn copy is cleared, so a reader that sees the new
    // session also sees the even sequence.
    __atomic_store_n(&sync_->producer_session, session_, __ATOMIC_RELEASE);
    return 0;
}

bool BlockPublisher::ClaimOrSay(const char* program, const char* block_name) {
    const int error = Claim(block_name);
    // EBUSY is the one refusal that means another producer holds the claim.
    if (error == EBUSY) {
        printf("*** Another %s already publishes into \"%s\": this one stops.\n", program, block_name);
    } else if (error != 0) {
        // The claim lives on the companion: its refusal is the one to tell.
        char companion[256];
        char why[512];
        // If the companion name does not fit, it is left empty so the message still prints.
        if (!BlockSyncName(block_name, companion, sizeof companion)) companion[0] = '\0';
        printf("*** Cannot claim the block \"%s\": %s.\n", block_name,
               DescribeBlockRefusal(error, companion, why, sizeof why));
    }
    return error == 0;
}

bool BlockPublisher::ApplyAccessOrSay(const char* block_name) {
    const int error = platform::ApplyCreatedBlockAccess(block_name);
    if (error != 0) printf("*** Cannot share the block \"%s\" with the group: %s.\n", block_name, std::strerror(error));
    return error == 0;
}

bool BlockPublisher::ShareWithGroupOrSay(const char* group) {
    const int error = platform::ShareCreatedBlocksWithGroup(group);
    if (error == ENOENT) {
        printf("*** Unknown group \"%s\": no group of that name on this system.\n", group);
    } else if (error == EPERM) {
        printf("*** Cannot share the blocks with group \"%s\": this user is not a member of it.\n", group);
    } else if (error == ENOSYS) {
        printf("*** --group is not supported on this system: blocks stay their owner's alone.\n");
    } else if (error != 0) {
        printf("*** Cannot share the blocks with group \"%s\": %s.\n", group, std::strerror(error));
    }
    return error == 0;
}

void BlockPublisher::BeginCopy() {
    // EndCopy needs odd_ to make the sequence odd_ + 1.
    if (sync_ != nullptr) odd_ = block_sync::BeginCopy(sync_, session_);
}

void BlockPublisher::TellMeasure(const SampleMeasure& measure) {
    if (sync_ != nullptr) block_sync::WriteMeasure(sync_, session_, measure);
}

void BlockPublisher::EndCopy() {
    if (sync_ != nullptr) block_sync::EndCopy(sync_, odd_);
}

void BlockPublisher::Release() {
    // The handle check keeps a Release without a claim from wiping the session of the producer
    // that does hold it.
    if (sync_ != nullptr && claim_.handle >= 0) __atomic_store_n(&sync_->producer_session, 0, __ATOMIC_RELEASE);
    platform::ReleaseNamedBlockWriter(&claim_);
    platform::UnmapNamedBlock(&sync_block_);
    platform::CloseNamedBlock(&sync_block_);
    // After this, BeginCopy, TellMeasure and EndCopy do nothing until the next successful Claim.
    sync_ = nullptr;
}
