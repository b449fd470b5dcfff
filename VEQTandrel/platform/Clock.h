#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace veq {

// Monotonic time: every time-out and deadline runs on it, as it never jumps when the wall clock is set.
using SteadyClock = std::chrono::steady_clock;

namespace UnixTime {

// Whole seconds, the fraction dropped toward zero.
std::int64_t wholeSeconds(double unixTime);

} // namespace UnixTime

namespace platform {

class Deadline;

// The one place this program reads time. The service makes one from its options and hands it to
// everything that keeps or sends a time or waits for a deadline (the stores, pairing, the router,
// the adapters, the server, the prober), so that tests decide what "now" is and let a deadline pass
// without waiting for it. Only the waits the operating system times (poll, a signal's wait) and the
// built-in tests' own timing read the system's clocks by themselves. Copies share one source; a
// default-made clock reads the system's.
class Clock {
public:
    // Where a clock's time comes from, when not from the system: a test's.
    class Source {
    public:
        virtual ~Source() = default;
        virtual double unixTime() const = 0;
        virtual SteadyClock::time_point steadyNow() const = 0;
        // As Clock::waitUntil.
        virtual bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                               SteadyClock::time_point deadline, const std::function<bool()>& done) const = 0;
    };

    // The system's clocks.
    Clock() = default;
    explicit Clock(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

    // Wall-clock time as Unix seconds with their fraction.
    double unixTime() const;
    // Wall-clock time as whole Unix seconds, as every stored and sent time is kept.
    std::int64_t unixSeconds() const;
    SteadyClock::time_point steadyNow() const;
    // The deadline `delay` from now.
    Deadline after(SteadyClock::duration delay) const;

    // Waits on `changed`, whose mutex `lock` holds, until `done()` holds or this clock reaches
    // `deadline`; done()'s last answer. Whoever makes `done()` true notifies `changed`.
    bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                   SteadyClock::time_point deadline, const std::function<bool()>& done) const;

private:
    std::shared_ptr<const Source> source_; // null: the system's
};

// A moment in steady time by a given clock.
class Deadline {
public:
    Deadline(Clock clock, SteadyClock::time_point at) : clock_(std::move(clock)), at_(at) {}

    SteadyClock::time_point at() const { return at_; }
    const Clock& clock() const { return clock_; }
    // Time left by the clock; zero once the deadline has passed.
    SteadyClock::duration left() const;
    bool passed() const { return left() == SteadyClock::duration::zero(); }
    // The same moment on the system's steady clock, for a wait that the operating system times.
    SteadyClock::time_point onSystemClock() const;

private:
    Clock clock_;
    SteadyClock::time_point at_;
};

} // namespace platform

} // namespace veq
