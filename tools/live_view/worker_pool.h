#pragma once
// The HTTP server's connection workers: a fixed number of threads and a
// bounded queue of accepted connections. When the queue is full the
// accepting thread waits, and further clients wait in the kernel's listen
// queue: memory stays bounded however many clients come.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace live_view {

class WorkerPool : public httplib::TaskQueue {
public:
    WorkerPool(size_t threads, size_t queue_limit);
    ~WorkerPool() override;

    void enqueue(std::function<void()> job) override;
    void shutdown() override;

private:
    void Work();

    const size_t queue_limit_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable room_ready_;
    std::deque<std::function<void()>> jobs_;
    bool shutting_down_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace live_view
