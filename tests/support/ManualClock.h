#pragma once

#include "VEQTandrel/platform/Clock.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace veq {

namespace veqtest {

// A clock the test moves by hand, for the service's wall and steady time alike; copies, and the
// platform::Clock it gives, share the same time. A wait on it for a deadline ends once the test has
// moved the clock past that deadline, never by itself.
class ManualClock {
public:
    static constexpr double kDefaultStart = 1700000000.25;

    explicit ManualClock(double unixStart = kDefaultStart);

    // Time passes: wall and steady time move on together.
    void advance(SteadyClock::duration elapsed);
    void advance(double seconds);
    // The wall clock is set, as by the user or the network: steady time stays where it is.
    void set(double unixTime);

    double now() const;
    SteadyClock::time_point steadyNow() const;
    platform::Clock clock() const;

    // How many threads wait on this clock for a deadline at the moment.
    std::size_t waiters() const;
    // Waits (in real time, at most `timeout`) until at least `count` threads wait on this clock.
    bool awaitWaiters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Runs `work` on this thread while another moves the clock on by `elapsed` once `work` waits on
    // it and `ready()` holds (never, should `work` end first): for work that waits out a deadline.
    void advanceWhileWaiting(SteadyClock::duration elapsed, const std::function<void()>& work,
                             const std::function<bool()>& ready = {});

    class Source;

private:
    std::shared_ptr<Source> source_;
};

// A clock that stays at `unixTime` unless moved: for code that only stamps what it reads.
platform::Clock fixedClock(double unixTime);

} // namespace veqtest

} // namespace veq
