#pragma once

#include "VEQTandrel/selftest/E2ETestOptions.h"

#include <cstdint>

namespace veq {

// The end-to-end test of the WebSocket road: a real server in this process with a phone paired in
// advance, and the WebSocket phone simulator running the handshake and four sealed requests against
// its WebSocket listener on 127.0.0.1. Prints its report; true when no check failed.
namespace VEQE2EWebSocketTest {

inline constexpr std::uint16_t kDefaultTcpPort = 16870;
inline constexpr std::uint16_t kDefaultWsPort = 16871;

// Port 0 listens on a free port.
bool run(std::uint16_t tcpPort = kDefaultTcpPort, std::uint16_t wsPort = kDefaultWsPort,
         const E2ETestOptions& options = {});

} // namespace VEQE2EWebSocketTest

} // namespace veq
