#pragma once

#include "VEQTandrel/platform/Clock.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace veq {

// Log lines about something a peer can repeat at will (a refused connection, a refused pair request),
// at most one per interval so that a flood of them cannot flood the log as well; the next line
// written says how many were held back meanwhile. One object throttles one kind of line: each kind
// gets its own, so that a flood of one kind cannot hide the first line of another. Safe to call from
// any thread. The caller says what time it is, so that tests need not sleep through an interval.
class ThrottledLog {
public:
    // How often one kind of line about peers that have not authenticated may be written.
    static constexpr std::chrono::seconds kPeerRefusalInterval{10};

    explicit ThrottledLog(std::chrono::milliseconds interval) : interval_(interval) {}
    ThrottledLog(const ThrottledLog&) = delete;
    ThrottledLog& operator=(const ThrottledLog&) = delete;

    // Writes `line` through VEQDebug::log unless a line went out less than an interval before `now`.
    void log(std::string_view line, SteadyClock::time_point now);

private:
    const std::chrono::milliseconds interval_;
    std::mutex mutex_; // guards the two below
    std::optional<SteadyClock::time_point> lastWritten_;
    std::size_t heldBack_ = 0;
};

} // namespace veq
