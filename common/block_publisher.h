#pragma once
// A producer's side of the whole-copy protocol (common/block_sync.h): the
// one-writer claim on a block and the marks around each copy into it.
#include <cstdint>

#include "common/block_sync.h"
#include "platform/named_block.h"

class BlockPublisher {
public:
    // Joins the companion of the block called block_name and claims the
    // right to write the block, starting a new session. Returns 0, EBUSY
    // when another producer writes the block now, or the platform's error.
    // Take it before writing anything into the block.
    int Claim(const char* block_name);

    // Claim for the producer called program, saying on standard output why
    // it is refused ("*** Another <program> already publishes into ...").
    bool ClaimOrSay(const char* program, const char* block_name);

    // Shares every block this process creates from now on (companions
    // included) with the group called group (--group); null leaves them
    // owner-only. Says on standard output why it cannot, and returns false.
    static bool ShareWithGroupOrSay(const char* group);

    // Gives the block called block_name, just created by a producer's
    // library (which keeps its own copy of the platform layer), the access
    // asked for above. Says on standard output why it cannot, and returns false.
    static bool ApplyAccessOrSay(const char* block_name);

    // Around each copy into the block.
    void BeginCopy();
    void EndCopy();
    // Between BeginCopy and EndCopy: where the copied sample came from.
    void TellMeasure(const SampleMeasure& measure);

    // Gives up the claim and the companion (also safe without a claim).
    void Release();

    uint64_t session() const { return session_; }

private:
    platform::NamedBlock sync_block_;
    platform::WriterClaim claim_;
    BlockSync* sync_ = nullptr;
    uint64_t session_ = 0;
    uint32_t odd_ = 0;
};
