#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace veq {

// The one place this program reads time. Stores, the router, the adapters and the pairing code take a
// clock so that tests decide what "now" is instead of sleeping past an expiry; time-outs and deadlines
// run on the steady clock, which never jumps when the wall clock is set.

// Wall-clock time as Unix seconds with their fraction.
using UnixClock = std::function<double()>;
// Wall-clock time as whole Unix seconds, as every stored and sent time is kept.
using UnixSecondsClock = std::function<std::int64_t()>;
// Monotonic time for time-outs and deadlines.
using SteadyClock = std::chrono::steady_clock;
// Monotonic time read through a function, where tests decide what "now" is.
using SteadyNow = std::function<SteadyClock::time_point()>;

namespace UnixTime {

// The system clock.
double now();
// The system clock in whole seconds.
std::int64_t nowSeconds();
// `clock` when it is set, else the system clock.
inline UnixClock orSystem(UnixClock clock) { return clock ? std::move(clock) : UnixClock(&now); }
inline UnixSecondsClock orSystem(UnixSecondsClock clock) {
    return clock ? std::move(clock) : UnixSecondsClock(&nowSeconds);
}
// Whole seconds, the fraction dropped toward zero.
std::int64_t wholeSeconds(double unixTime);

} // namespace UnixTime

} // namespace veq
