#pragma once

#include "VEQTandrel/platform/Clock.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace veq {

// Log lines about a flood, at most one per interval so that the flood cannot flood the log as well;
// the next line written says how many were held back meanwhile.
class ThrottledLog {
public:
    explicit ThrottledLog(std::chrono::milliseconds interval) : interval_(interval) {}

    // Writes `line` through VEQDebug::log unless a line went out less than an interval ago.
    void log(const std::string& line, SteadyClock::time_point now);

private:
    const std::chrono::milliseconds interval_;
    std::optional<SteadyClock::time_point> lastWritten_;
    std::size_t heldBack_ = 0;
};

} // namespace veq
