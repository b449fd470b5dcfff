#pragma once

#include <cstdint>
#include <functional>
#include <utility>

// Wall-clock time as Unix seconds with their fraction. Stores and the pair-request handler take one
// so that tests decide what "now" is instead of sleeping past an expiry.
using UnixClock = std::function<double()>;

namespace UnixTime {

// The system clock.
double now();
// `clock` when it is set, else the system clock.
inline UnixClock orSystem(UnixClock clock) { return clock ? std::move(clock) : UnixClock(&now); }
// Whole seconds, the fraction dropped toward zero, as every stored time is kept.
std::int64_t wholeSeconds(double unixTime);

} // namespace UnixTime
