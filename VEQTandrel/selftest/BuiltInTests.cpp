#include "VEQTandrel/selftest/BuiltInTests.h"

#include "VEQTandrel/selftest/DIVUveAdapterTest.h"
#include "VEQTandrel/selftest/RunInterruption.h"
#include "VEQTandrel/selftest/VEQE2EPairingTest.h"
#include "VEQTandrel/selftest/VEQE2ETest.h"
#include "VEQTandrel/selftest/VEQE2EWebSocketTest.h"
#include "VEQTandrel/selftest/VEQSelfTest.h"

#include <functional>

namespace veq {

namespace BuiltInTests {

namespace {

// The test a mode names; empty for the modes that serve.
std::function<bool()> testOf(LaunchMode mode) {
    switch (mode) {
    case LaunchMode::selftest: return [] { return VEQSelfTest::run(); };
    case LaunchMode::e2e: return [] { return VEQE2ETest::run(VEQE2ETest::kDefaultPort); };
    case LaunchMode::e2ePair: return [] { return VEQE2EPairingTest::run(); };
    case LaunchMode::e2eWs:
        return [] {
            return VEQE2EWebSocketTest::run(VEQE2EWebSocketTest::kDefaultTcpPort, VEQE2EWebSocketTest::kDefaultWsPort);
        };
    case LaunchMode::testKrh: return [] { return DIVUveAdapterTest::run(); };
    case LaunchMode::help:
    case LaunchMode::printPair:
    case LaunchMode::headless:
    case LaunchMode::window: return {};
    }
    return {};
}

} // namespace

std::optional<bool> run(LaunchMode mode) {
    const auto test = testOf(mode);
    if (!test) return std::nullopt;
    // Ctrl+C must not leave a compressor running on, or a directory holding a key behind.
    const RunInterruption interruption;
    return test();
}

} // namespace BuiltInTests

} // namespace veq
