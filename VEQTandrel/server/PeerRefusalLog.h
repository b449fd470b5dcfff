#pragma once

#include "VEQTandrel/core/ThrottledLog.h"
#include "VEQTandrel/platform/Clock.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace veq {

// What the server logs about peers it refuses or closes before they have authenticated: any peer can
// repeat those at will, so each kind of line is written at most once per interval (see ThrottledLog),
// a flood of one kind hiding none of another. Safe to call from any thread.
class PeerRefusalLog {
public:
    enum class Kind {
        tooFast,           // a new connection past the address's rate
        full,              // every place held by a phone
        displaced,         // the oldest unauthenticated connection closed to make room
        handshakeFailed,   // a hello, auth or other step refused
        handshakeTimedOut, // no auth in the time allowed
        lineTooLong,       // more held than the buffer cap
    };

    explicit PeerRefusalLog(std::chrono::milliseconds interval = ThrottledLog::kPeerRefusalInterval);

    void log(Kind kind, std::string_view line, SteadyClock::time_point now);

private:
    static constexpr std::size_t kKinds = 6;
    std::array<std::unique_ptr<ThrottledLog>, kKinds> logs_;
};

} // namespace veq
