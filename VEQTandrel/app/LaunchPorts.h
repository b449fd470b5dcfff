#pragma once

#include "VEQTandrel/VEQExport.h"
#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQ.h"

#include <cstdint>
#include <functional>

namespace veq {

// The ports the launcher serves on: the protocol's, unless VEQ_TANDREL_PORT or VEQ_TANDREL_WS_PORT
// (set and not empty) move them, so that tests and a second instance need not take the real ones.
struct LaunchPorts {
    std::uint16_t port = VEQ::port;
    std::uint16_t wsPort = VEQ::wsPort;

    friend bool operator==(const LaunchPorts&, const LaunchPorts&) = default;

    // An environment variable's value, nullptr when unset.
    using Environment = std::function<const char*(const char* name)>;

    // Each value must be a port number from 1 to 65535 in plain decimal digits; otherwise badParams
    // naming the first bad variable.
    VEQ_EXPORT static veq::Result<LaunchPorts> fromEnvironment(const Environment& environment);
};

} // namespace veq
