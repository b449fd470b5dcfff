/*
 * Gives each kind its own throttle, picked by the enum's value, so adding a kind means raising
 * kKinds too.
 */
#include "VEQTandrel/server/PeerRefusalLog.h"

namespace veq {

PeerRefusalLog::PeerRefusalLog(std::chrono::milliseconds interval) {
    for (auto& log : logs_)
        log = std::make_unique<ThrottledLog>(interval);
}

void PeerRefusalLog::log(Kind kind, std::string_view line, SteadyClock::time_point now) {
    logs_.at(static_cast<std::size_t>(kind))->log(line, now);
}

} // namespace veq
