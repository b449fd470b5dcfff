#include "VEQTandrel/platform/Clock.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace veq {

namespace UnixTime {

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t wholeSeconds(double unixTime) {
    if (std::isnan(unixTime)) return 0;
    constexpr double lowest = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    constexpr double highest = 9223372036854774784.0; // the largest double below 2^63
    if (unixTime <= lowest) return std::numeric_limits<std::int64_t>::min();
    if (unixTime >= highest) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(unixTime));
}

} // namespace UnixTime

} // namespace veq
