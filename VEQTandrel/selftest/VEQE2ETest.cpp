#include "VEQTandrel/selftest/VEQE2ETest.h"

#include "VEQTandrel/selftest/E2EServer.h"
#include "VEQTandrel/selftest/PhoneSimulator.h"
#include "VEQTandrel/selftest/TestReport.h"

#include <iostream>

namespace veq {

namespace VEQE2ETest {

namespace {

// Beside the TCP port rather than on the product's 6770, so a run next to a running service takes
// nothing from it; below it rather than above, where the WebSocket test's ports begin.
std::uint16_t webSocketPortBeside(std::uint16_t port) { return port > 1 ? static_cast<std::uint16_t>(port - 1) : 0; }

} // namespace

bool run(std::uint16_t port, const E2ETestOptions& options) {
    TestReport report("VEQ/1 端到端握手测试（真实 TCP）", options.out ? *options.out : std::cout);
    PhoneSimulator::Options phoneOptions;
    if (options.phoneReadTimeout.count() > 0) phoneOptions.readTimeout = options.phoneReadTimeout;
    const E2ERun run{
        "veq-e2e-",
        "PHONE-TEST-",
        {port, webSocketPortBeside(port), "MAC-TEST-ID", "测试 Mac", "测试手机"},
        [](const E2EServer& server) { return "服务端监听 :" + std::to_string(server.boundPort()); },
        [&](const E2EServer& server, const SimulatedPhoneIdentity& phone) {
            return PhoneSimulator::run(server.boundPort(), phone.signingKey, phone.deviceId,
                                       server.macSigningPublicKey(), phoneOptions);
        },
    };
    return runEndToEnd(report, run, options);
}

} // namespace VEQE2ETest

} // namespace veq
