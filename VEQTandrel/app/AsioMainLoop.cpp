/*
 * Implements the main loop and its repeating timers on one Asio io_context. Tasks, timer starts
 * and ticks run one at a time inside run(), on the thread that called it. A pending wait keeps its
 * timer alive, while the caller's handle only cancels it.
 */
#include "VEQTandrel/app/MainLoop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace veq {

namespace {

namespace asio = boost::asio;

class AsioTimer final : public MainLoop::Timer, public std::enable_shared_from_this<AsioTimer> {
public:
    AsioTimer(asio::io_context& io, std::chrono::milliseconds interval, std::function<void()> tick)
        : timer_(io), interval_(interval), tick_(std::move(tick)) {}

    void arm() {
        timer_.expires_after(interval_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // The error code reports a wait that was cancelled; the flag catches a cancel that
            // came when the wait had already expired and this handler was queued.
            if (ec || self->cancelled_) return;
            self->tick_();
            // The tick may have cancelled its own timer. The interval restarts after the tick
            // returns, so a 2 s tick on a 10 s interval starts about every 12 s.
            if (!self->cancelled_) self->arm();
        });
    }

    void cancel() override {
        cancelled_ = true;
        // The timer object belongs to the loop's thread.
        asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    }

private:
    asio::steady_timer timer_;
    std::chrono::milliseconds interval_;
    std::function<void()> tick_;
    std::atomic<bool> cancelled_{false};
};

// The owner holds a handle; the armed wait keeps the timer itself alive until it is cancelled.
class TimerHandle final : public MainLoop::Timer {
public:
    explicit TimerHandle(std::shared_ptr<AsioTimer> timer) : timer_(std::move(timer)) {}
    ~TimerHandle() override { timer_->cancel(); }
    void cancel() override { timer_->cancel(); }

private:
    std::shared_ptr<AsioTimer> timer_;
};

class AsioMainLoop final : public MainLoop {
public:
    void post(std::function<void()> task) override { asio::post(io_, std::move(task)); }

    std::unique_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override {
        auto timer = std::make_shared<AsioTimer>(io_, interval, std::move(tick));
        // A cancel() made right after this is posted behind it, so it finds the wait armed and
        // ends it.
        asio::post(io_, [timer] { timer->arm(); });
        return std::make_unique<TimerHandle>(std::move(timer));
    }

    void run() override { io_.run(); }

    void stop() override {
        work_.reset();
        io_.stop();
    }

private:
    asio::io_context io_{1};
    // Without this guard run() would return as soon as no task or timer was pending.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
};

} // namespace

std::unique_ptr<MainLoop> makeAsioMainLoop() { return std::make_unique<AsioMainLoop>(); }

} // namespace veq
