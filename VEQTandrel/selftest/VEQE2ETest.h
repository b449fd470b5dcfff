#pragma once

#include "VEQTandrel/selftest/E2ETestOptions.h"

#include <cstdint>

namespace veq {

// The end-to-end test of the TCP road: a real server in this process with a phone paired in
// advance, and the TCP phone simulator running the handshake and four sealed requests against it on
// 127.0.0.1. Prints its report; true when no check failed.
namespace VEQE2ETest {

inline constexpr std::uint16_t kDefaultPort = 16869;

// Port 0 listens on a free port. The WebSocket listener takes the port just below the TCP port (a
// free one when there is none), never the product's.
bool run(std::uint16_t port = kDefaultPort, const E2ETestOptions& options = {});

} // namespace VEQE2ETest

} // namespace veq
