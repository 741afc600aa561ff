// The readers' side of the whole-copy protocol against a writer played in
// each look: a companion in plain memory whose sequence a copy moves on,
// so that every look meets a copy that has just ended.
#include "consumer_library/sync_reader.h"

#include <gtest/gtest.h>

#include "consumer_library/dromvel_qeb.h"
#include "platform/clock.h"

namespace {

// Far past any deadline the reads below are given: a read still going then
// has ignored its deadline, and the writer lets it end so the test can say so.
constexpr int64_t kWatchdogNs = 30 * 1000000000LL;

// A writer that makes a whole copy during every look of the reader, until
// the watchdog runs out.
struct BusyWriter {
    BlockSync sync{};
    int64_t started = platform::MonotonicNanoseconds();
    bool watchdog_fired = false;
    long looks = 0;

    // One look: the reader's copy, with the writer's copy in the middle of it.
    bool Look() {
        ++looks;
        if (!watchdog_fired && platform::MonotonicNanoseconds() - started > kWatchdogNs) watchdog_fired = true;
        if (!watchdog_fired) block_sync::EndCopy(&sync, block_sync::BeginCopy(&sync, 7));
        return true;
    }
};

dq::SyncView ViewOf(BusyWriter* writer) {
    dq::SyncView view;
    view.sync = &writer->sync;
    return view;
}

TEST(SyncReader, AReadGivesUpByItsDeadlineWhenEveryLookMeetsACopy) {
    // A deadline passed already, one a little ahead, and a plain read's own.
    for (int64_t ahead : {int64_t{0}, int64_t{50000000}, int64_t{-1}}) {
        SCOPED_TRACE(ahead);
        BusyWriter writer;
        const int64_t deadline = ahead == -1 ? dq::kReadPatience : platform::MonotonicNanoseconds() + ahead;
        uint64_t session = 0;
        const int result = dq::ReadWhole(ViewOf(&writer), [&writer] { return writer.Look(); }, &session, deadline);
        EXPECT_FALSE(writer.watchdog_fired) << "the read ignored its deadline for " << writer.looks << " looks";
        EXPECT_EQ(result, DQ_NONE);
        EXPECT_GT(writer.looks, 1) << "a read looks again after a copy it met";
    }
}

TEST(SyncReader, AReadGivesTheCopyOnceTheWriterLetsItBe) {
    BusyWriter writer;
    writer.watchdog_fired = true;  // a writer that stopped: the first look is whole
    block_sync::EndCopy(&writer.sync, block_sync::BeginCopy(&writer.sync, 7));
    uint64_t session = 0;
    EXPECT_EQ(dq::ReadWhole(ViewOf(&writer), [&writer] { return writer.Look(); }, &session, dq::kReadPatience), DQ_OK);
    EXPECT_EQ(session, 7u);
}

int ReadForWait(void* context, uint64_t* session, int64_t deadline_ns) {
    auto* writer = static_cast<BusyWriter*>(context);
    return dq::ReadWhole(ViewOf(writer), [writer] { return writer->Look(); }, session, deadline_ns);
}

int32_t SameFrame(void*) { return 5; }

TEST(SyncReader, AWaitEndsByItsTimeOutWhileCopiesKeepComing) {
    // Waits after the frame there now (session 7, frame 5), and for the next
    // copy (session 0): copies keep coming, none whole and newer.
    for (uint64_t after : {uint64_t{7}, uint64_t{0}}) {
        for (double timeout : {0.0, 0.05}) {
            SCOPED_TRACE(testing::Message() << "session " << after << ", time-out " << timeout);
            BusyWriter writer;
            const dq::Reader reader{ReadForWait, SameFrame, &writer};
            uint64_t session = 0;
            const int result = dq::WaitNewer(ViewOf(&writer), reader, &session, after, 5, timeout);
            EXPECT_FALSE(writer.watchdog_fired) << "the wait ignored its time-out for " << writer.looks << " looks";
            EXPECT_EQ(result, DQ_NONE);
        }
    }
}

}  // namespace
