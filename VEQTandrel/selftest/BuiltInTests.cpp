#include "VEQTandrel/selftest/BuiltInTests.h"

#include "VEQTandrel/selftest/DIVUveAdapterTest.h"
#include "VEQTandrel/selftest/VEQE2EPairingTest.h"
#include "VEQTandrel/selftest/VEQE2ETest.h"
#include "VEQTandrel/selftest/VEQE2EWebSocketTest.h"
#include "VEQTandrel/selftest/VEQSelfTest.h"

namespace veq {

namespace BuiltInTests {

std::optional<bool> run(LaunchMode mode) {
    switch (mode) {
    case LaunchMode::selftest: return VEQSelfTest::run();
    case LaunchMode::e2e: return VEQE2ETest::run(VEQE2ETest::kDefaultPort);
    case LaunchMode::e2ePair: return VEQE2EPairingTest::run();
    case LaunchMode::e2eWs:
        return VEQE2EWebSocketTest::run(VEQE2EWebSocketTest::kDefaultTcpPort, VEQE2EWebSocketTest::kDefaultWsPort);
    case LaunchMode::testKrh: return DIVUveAdapterTest::run();
    case LaunchMode::help:
    case LaunchMode::printPair:
    case LaunchMode::headless:
    case LaunchMode::window: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace BuiltInTests

} // namespace veq
