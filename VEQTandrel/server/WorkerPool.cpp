/*
 * Queues tasks behind one mutex and runs them on threads started on demand, up to a fixed number
 * of at least one. submit() adds a task and wakes a waiter, run() is the loop of each thread, and
 * shutdown() sets the flag that ends those loops before joining them.
 */
#include "VEQTandrel/server/WorkerPool.h"

namespace veq {

WorkerPool::WorkerPool(std::size_t threads) : threadCount_(threads == 0 ? 1 : threads) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
        // A woken thread counts as idle until it retakes the lock, and its task is still queued,
        // so sizes are compared: one idle thread and two queued tasks start another thread.
        if (idle_ < tasks_.size() && threads_.size() < threadCount_) threads_.emplace_back([this] { run(); });
    }
    wake_.notify_one();
}

void WorkerPool::shutdown() {
    std::vector<std::thread> threads;
    // Dropped outside the lock: a task may hold the last reference to what it served.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
        threads.swap(threads_);
    }
    dropped.clear();
    wake_.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

} // namespace veq
