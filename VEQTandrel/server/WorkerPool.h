#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veq {

// A few threads for work that may take long (a pair request waiting for the user's answer, a request
// reading a huge log), so the server's io thread never waits with it. Tasks run in the order given;
// threads start on the first task.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Ignored once shut down.
    void submit(std::function<void()> task);
    // Drops the tasks not yet started and waits for the running ones. Harmless when repeated.
    void shutdown();

private:
    void run();

    const std::size_t threadCount_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace veq
