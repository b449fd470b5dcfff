/*
 * Takes wall-clock and steady time from the injected source when one is set and from the system's
 * clocks otherwise. A Deadline pairs a steady time point with its own clock, so the time left is
 * measured on that clock's time line.
 */
#include "VEQTandrel/platform/Clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veq {

namespace UnixTime {

std::int64_t wholeSeconds(double unixTime) {
    if (std::isnan(unixTime)) return 0;
    constexpr double lowest = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    constexpr double highest = 9223372036854774784.0; // the largest double below 2^63
    // Casting a double outside the 64-bit range is undefined, so both ends saturate first: 1e300
    // gives the maximum. NaN compares false with everything and would slip past these checks,
    // hence the test above.
    if (unixTime <= lowest) return std::numeric_limits<std::int64_t>::min();
    if (unixTime >= highest) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(unixTime));
}

} // namespace UnixTime

namespace platform {

double Clock::unixTime() const {
    if (source_) return source_->unixTime();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int64_t Clock::unixSeconds() const {
    if (source_) return UnixTime::wholeSeconds(source_->unixTime());
    using namespace std::chrono;
    // duration_cast drops the fraction toward zero, as wholeSeconds does for a source's time.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

SteadyClock::time_point Clock::steadyNow() const { return source_ ? source_->steadyNow() : SteadyClock::now(); }

Deadline Clock::after(SteadyClock::duration delay) const { return {*this, steadyNow() + delay}; }

bool Clock::waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                      SteadyClock::time_point deadline, const std::function<bool()>& done) const {
    if (source_) return source_->waitUntil(changed, lock, deadline, done);
    return changed.wait_until(lock, deadline, done);
}

SteadyClock::duration Deadline::left() const {
    return std::max(at_ - clock_.steadyNow(), SteadyClock::duration::zero());
}

// Carries over the remaining time, not the time point: 5 s left on a source becomes 5 s from the
// system's now.
SteadyClock::time_point Deadline::onSystemClock() const { return SteadyClock::now() + left(); }

} // namespace platform

} // namespace veq
