#include "tools/live_view/worker_pool.h"

namespace live_view {

WorkerPool::WorkerPool(size_t threads, size_t queue_limit) : queue_limit_(queue_limit) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A job not run would leak its connection: wait for room, or run
        // it here once shutting down (it closes at once then).
        room_ready_.wait(lock, [this] { return shutting_down_ || jobs_.size() < queue_limit_; });
        if (!shutting_down_) {
            jobs_.push_back(std::move(job));
            work_ready_.notify_one();
            return;
        }
    }
    job();
}

void WorkerPool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutting_down_ && threads_.empty()) return;
        shutting_down_ = true;
    }
    work_ready_.notify_all();
    room_ready_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void WorkerPool::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ready_.wait(lock, [this] { return shutting_down_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // shutting down, nothing left
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        room_ready_.notify_one();
        job();
    }
}

}  // namespace live_view
