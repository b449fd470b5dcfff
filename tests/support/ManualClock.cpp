#include "support/ManualClock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace veq {

namespace veqtest {

namespace {

// A waiter cannot be woken through its own condition variable from here (its mutex is its owner's),
// so it looks at the clock again after at most this much real time.
constexpr std::chrono::milliseconds kRecheck{1};

// How often a thread moving the clock for a waiter looks again at what it waits for.
constexpr std::chrono::milliseconds kPoll{5};

// Where steady time starts: far enough from zero that a test may subtract from it.
constexpr SteadyClock::time_point kSteadyStart{std::chrono::hours(24)};

} // namespace

class ManualClock::Source final : public platform::Clock::Source {
public:
    explicit Source(double unixStart) : unix_(unixStart) {}

    double unixTime() const override { return unix_.load(); }
    SteadyClock::time_point steadyNow() const override { return kSteadyStart + SteadyClock::duration(steady_.load()); }

    bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                   SteadyClock::time_point deadline, const std::function<bool()>& done) const override {
        if (done()) return true;
        const Counted counted(*this);
        while (!done()) {
            if (steadyNow() >= deadline) return false;
            changed.wait_for(lock, kRecheck);
        }
        return true;
    }

    // Steady time moves by `elapsed`, the wall clock by `seconds`: the same time, each as exactly as
    // its type can say it.
    void advance(SteadyClock::duration elapsed, double seconds) {
        steady_ += elapsed.count();
        auto unix = unix_.load();
        while (!unix_.compare_exchange_weak(unix, unix + seconds)) {}
    }
    void set(double unixTime) { unix_.store(unixTime); }

    std::size_t waiters() const {
        std::lock_guard lock(mutex_);
        return waiters_;
    }
    bool awaitWaiters(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return waitersChanged_.wait_for(lock, timeout, [&] { return waiters_ >= count; });
    }

private:
    // Counts a thread as waiting on the clock for as long as it does.
    class Counted {
    public:
        explicit Counted(const Source& source) : source_(source) {
            {
                std::lock_guard lock(source_.mutex_);
                ++source_.waiters_;
            }
            source_.waitersChanged_.notify_all();
        }
        ~Counted() {
            std::lock_guard lock(source_.mutex_);
            --source_.waiters_;
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;

    private:
        const Source& source_;
    };

    std::atomic<double> unix_;
    std::atomic<SteadyClock::rep> steady_{0};
    mutable std::mutex mutex_; // guards waiters_
    mutable std::condition_variable waitersChanged_;
    mutable std::size_t waiters_ = 0;
};

ManualClock::ManualClock(double unixStart) : source_(std::make_shared<Source>(unixStart)) {}

void ManualClock::advance(SteadyClock::duration elapsed) {
    source_->advance(elapsed, std::chrono::duration<double>(elapsed).count());
}

void ManualClock::advance(double seconds) {
    source_->advance(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)),
                     seconds);
}

void ManualClock::set(double unixTime) { source_->set(unixTime); }

double ManualClock::now() const { return source_->unixTime(); }

SteadyClock::time_point ManualClock::steadyNow() const { return source_->steadyNow(); }

platform::Clock ManualClock::clock() const { return platform::Clock(source_); }

std::size_t ManualClock::waiters() const { return source_->waiters(); }

bool ManualClock::awaitWaiters(std::size_t count, std::chrono::milliseconds timeout) const {
    return source_->awaitWaiters(count, timeout);
}

void ManualClock::advanceWhileWaiting(SteadyClock::duration elapsed, const std::function<void()>& work,
                                      const std::function<bool()>& ready) {
    std::atomic<bool> finished{false};
    std::thread mover([&] {
        while (!finished.load()) {
            if (source_->awaitWaiters(1, kPoll) && (!ready || ready())) {
                advance(elapsed);
                return;
            }
            if (source_->waiters() > 0) std::this_thread::sleep_for(kPoll);
        }
    });
    work();
    finished.store(true);
    mover.join();
}

platform::Clock fixedClock(double unixTime) { return ManualClock(unixTime).clock(); }

} // namespace veqtest

} // namespace veq
