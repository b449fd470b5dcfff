/*
 * Keeps posted tasks in a queue behind a mutex and runs them on whichever thread calls
 * runPending(), runUntil() or run(). post() and stop() wake a waiting thread through one condition
 * variable, and takeTask() hands out one task at a time, oldest first. A timer is a record shared
 * by the loop's list and the handle its caller gets; nothing here calls its tick.
 */
#include "support/ManualMainLoop.h"

namespace veq {

namespace veqtest {

namespace {

class ManualTimer final : public MainLoop::Timer {
public:
    explicit ManualTimer(std::shared_ptr<ManualMainLoop::TimerRecord> record) : record_(std::move(record)) {}
    // Dropping the handle cancels the timer, yet the record lives on in timers_, where a test can
    // still look at it.
    ~ManualTimer() override { cancel(); }
    void cancel() override { record_->cancelled = true; }

private:
    std::shared_ptr<ManualMainLoop::TimerRecord> record_;
};

} // namespace

void ManualMainLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
}

std::unique_ptr<MainLoop::Timer> ManualMainLoop::scheduleRepeating(std::chrono::milliseconds interval,
                                                                   std::function<void()> tick) {
    auto record = std::make_shared<TimerRecord>();
    record->interval = interval;
    record->tick = std::move(tick);
    std::lock_guard lock(mutex_);
    timers_.push_back(record);
    return std::make_unique<ManualTimer>(std::move(record));
}

bool ManualMainLoop::takeTask(std::function<void()>& task) {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
    return true;
}

int ManualMainLoop::runPending() {
    int ran = 0;
    // Tasks run with the mutex free, so they may call post() themselves: one task that posts
    // another gives 2.
    for (std::function<void()> task; takeTask(task); ++ran)
        task();
    return ran;
}

bool ManualMainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        // Looked at only once the queue is empty, so whatever makes it true should come with a
        // post().
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, giveUp, [&] { return !tasks_.empty(); })) return false;
    }
}

bool ManualMainLoop::waitForPosted(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, timeout, [&] { return !tasks_.empty(); });
}

void ManualMainLoop::run() {
    for (;;) {
        runPending();
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
        // Checked after the queue is drained: when a task calls stop(), those queued behind it
        // still run.
        if (stopped_) return;
    }
}

void ManualMainLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    posted_.notify_all();
}

std::vector<std::shared_ptr<ManualMainLoop::TimerRecord>> ManualMainLoop::timers() const {
    std::lock_guard lock(mutex_);
    return timers_;
}

std::vector<std::shared_ptr<ManualMainLoop::TimerRecord>> ManualMainLoop::liveTimers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TimerRecord>> live;
    for (const auto& timer : timers_)
        if (!timer->cancelled) live.push_back(timer);
    return live;
}

} // namespace veqtest

} // namespace veq
