#pragma once

#include "VEQTandrel/app/MainLoop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veq {

namespace veqtest {

// A main loop driven by the test: posted tasks wait until the test runs them, and timers only
// record that they exist (the test fires them by hand). Tasks may be posted from any thread.
class ManualMainLoop final : public MainLoop {
public:
    struct TimerRecord {
        std::chrono::milliseconds interval{0};
        std::function<void()> tick;
        std::atomic<bool> cancelled{false};
    };

    void post(std::function<void()> task) override;
    std::unique_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override;
    // Runs posted tasks until stop().
    void run() override;
    void stop() override;

    // Runs the tasks posted so far (and those they post); returns how many ran.
    int runPending();
    // Runs tasks as they are posted until `done` holds or the time is up; true when it holds.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits, without running anything, until a task is pending; true when one is.
    bool waitForPosted(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Every timer ever scheduled, cancelled ones included, in order.
    std::vector<std::shared_ptr<TimerRecord>> timers() const;
    // The timers not cancelled.
    std::vector<std::shared_ptr<TimerRecord>> liveTimers() const;

private:
    bool takeTask(std::function<void()>& task);

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::shared_ptr<TimerRecord>> timers_;
    bool stopped_ = false;
};

} // namespace veqtest

} // namespace veq
