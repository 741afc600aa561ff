/*
 * Keeps one block's newest sample for any number of readers. Run(), on its own thread, attaches
 * with retries, then loops on the library's timed wait; each copy lands in incoming_ outside the
 * lock and Publish() moves it into newest_ and status_ under mutex_. Status, Newest and WaitNewer
 * take the same mutex, and WaitNewer sleeps on changed_, which Publish, Stop and a lost block
 * notify. Stop raises stopping_, wakes every waiter and joins the thread. The template is built
 * here for the robot and camera call sets.
 */
#include "tools/live_view/block_feed.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace live_view {

namespace {

// How often a missing block is looked for again, and how long one wait in
// the library lasts before the thread looks at the producer's liveness and
// at Stop() again.
constexpr int kAttachRetryMs = 250;
// The thread looks at stopping_ only between library waits, so Stop() may wait about this long for
// the join.
constexpr double kWaitSeconds = 0.2;

}  // namespace

// Clamps the length to 0..DQ_JPEG_CAPACITY so memcpy never runs past either jpeg array: a length
// of -5 copies nothing, and one above capacity copies exactly capacity bytes. Bytes past the
// length in *to keep whatever they held.
void CameraCalls::Copy(dq_picture* to, const dq_picture& from) {
    to->stamp = from.stamp;
    int length = from.length;
    if (length < 0) length = 0;
    if (length > DQ_JPEG_CAPACITY) length = DQ_JPEG_CAPACITY;
    to->length = length;
    std::memcpy(to->jpeg, from.jpeg, static_cast<size_t>(length));
}

template <class Calls>
bool BlockFeed<Calls>::Start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared so that a feed stopped and joined earlier can run again.
        stopping_ = false;
    }
    thread_ = std::thread([this] { Run(); });
    return thread_.joinable();
}

template <class Calls>
void BlockFeed<Calls>::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Wakes WaitNewer and SleepUnlessStopping callers; the join may still wait for a library wait
    // in progress.
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

template <class Calls>
FeedStatus BlockFeed<Calls>::Status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

template <class Calls>
bool BlockFeed<Calls>::Newest(Sample* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!status_.has_sample) return false;
    // Copied under the lock, so a concurrent Publish cannot hand out half of one sample and half
    // of another.
    Calls::Copy(out, newest_);
    return true;
}

template <class Calls>
WaitEnd BlockFeed<Calls>::WaitNewer(uint64_t session, int32_t frame_id, int timeout_ms, Sample* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Ends as soon as the held sample differs from the caller's stamp. If the caller holds (7,
    // 42), a newest of (7, 42) keeps it waiting and (7, 43) ends the wait. A session of 0 takes
    // any held sample.
    const bool ready = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return stopping_ || (status_.has_sample && IsOther(status_.newest, session, frame_id));
    });
    // Checked first, so a stop wins even when a new sample is also ready.
    if (stopping_) return WaitEnd::kStopping;
    if (!ready) return WaitEnd::kTimedOut;
    Calls::Copy(out, newest_);
    return WaitEnd::kNew;
}

template <class Calls>
void BlockFeed<Calls>::Publish(const Sample& sample) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Sample, has_sample and stamp change together under one lock, so readers never see a
        // stamp that does not match newest_.
        Calls::Copy(&newest_, sample);
        status_.has_sample = true;
        status_.newest = sample.stamp;
        Calls::Describe(&status_, sample);
    }
    // Notified after the lock is released, so woken handlers can take it at once.
    changed_.notify_all();
}

template <class Calls>
bool BlockFeed<Calls>::SleepUnlessStopping(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the whole time passed, false when stopping_ was raised meanwhile.
    return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Says on the console why the block cannot be attached, once for each new
// reason: a missing producer is waited for, and a refusal names the owner.
template <class Calls>
void BlockFeed<Calls>::SayAttachResult(int result, int* said) {
    // said holds the last result reported, so a repeated result stays silent; starting it at DQ_OK
    // keeps a first success quiet.
    if (result == *said) return;
    *said = result;
    if (result == DQ_OK) return;
    if (result == DQ_NO_BLOCK) {
        std::printf("live_view: waiting for the %s to appear (start %s)\n", Calls::kTitle, Calls::kProducer);
    } else {
        // The problem text is part of status_, which Run() writes under this lock.
        std::lock_guard<std::mutex> lock(mutex_);
        std::printf("live_view: %s\n", status_.problem);
    }
    std::fflush(stdout);
}

template <class Calls>
void BlockFeed<Calls>::Run() {
    // Two states: with no handle, attach and retry every kAttachRetryMs; with a handle, wait for
    // samples until the block fails or Stop() is called.
    typename Calls::Handle* handle = nullptr;
    int said = DQ_OK;
    for (;;) {
        if (handle == nullptr) {
            const int opened = Calls::Open(&handle);
            // Filled outside the lock; its size matches status_.problem, so the memcpy below
            // copies it whole.
            char problem[sizeof status_.problem];
            Calls::Problem(opened, problem, sizeof problem);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A stop seen here after a successful open still reaches the Close at the end.
                if (stopping_) break;
                status_.open_result = opened;
                std::memcpy(status_.problem, problem, sizeof problem);
            }
            SayAttachResult(opened, &said);
            if (opened != DQ_OK) {
                handle = nullptr;
                if (!SleepUnlessStopping(kAttachRetryMs)) break;
                continue;
            }
            // Publishes what the block already holds instead of waiting for the producer's next
            // copy; a failed read is ignored.
            if (Calls::Read(handle, &incoming_) == DQ_OK) Publish(incoming_);
        }

        // Only a result of 1 counts as alive.
        const bool alive = Calls::Alive(handle) == 1;
        const uint64_t producer_session = Calls::Session(handle);
        // The held stamp is passed so that the wait is for another sample; with nothing held, (0,
        // 0) is passed.
        uint64_t session = 0;
        int32_t frame_id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            status_.producer_alive = alive;
            status_.producer_session = producer_session;
            if (status_.has_sample) {
                session = status_.newest.session;
                frame_id = status_.newest.frame_id;
            }
        }
        const int waited = Calls::Wait(handle, session, frame_id, kWaitSeconds, &incoming_);
        // A positive result, such as a time-out, just loops, which refreshes liveness and looks at
        // stopping_ again.
        if (waited == DQ_OK) {
            Publish(incoming_);
        } else if (waited < 0) {
            // The block went bad under us: start again from attaching.
            Calls::Close(handle);
            handle = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Everything except the stale_after setting from SetStaleAfter is reset.
                // has_sample turns false, so Newest fails and waiters keep waiting until the block
                // is attached again.
                const double stale_after = status_.stale_after;
                status_ = FeedStatus{};
                status_.stale_after = stale_after;
                status_.open_result = waited;
                Calls::Problem(waited, status_.problem, sizeof status_.problem);
            }
            changed_.notify_all();
            if (!SleepUnlessStopping(kAttachRetryMs)) break;
        }
    }
    // The only Close on the way out; every path that breaks from the loop passes here.
    if (handle != nullptr) Calls::Close(handle);
}

// Matches the extern template declarations in the header, so these two sets are compiled only
// here.
template class BlockFeed<RobotCalls>;
template class BlockFeed<CameraCalls>;

}  // namespace live_view
