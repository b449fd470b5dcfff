/*
 * Describes the WebSocket variant of the end-to-end run and hands it to runEndToEnd, which gives
 * the result. The names, the ports and two callbacks travel in one E2ERun. The callbacks refer to
 * locals of run(), so they must not be called after it returns.
 */
#include "VEQTandrel/selftest/VEQE2EWebSocketTest.h"

#include "VEQTandrel/selftest/E2EServer.h"
#include "VEQTandrel/selftest/TestReport.h"
#include "VEQTandrel/selftest/WSPhoneSimulator.h"

#include <iostream>

namespace veq {

namespace VEQE2EWebSocketTest {

bool run(std::uint16_t tcpPort, std::uint16_t wsPort, const E2ETestOptions& options) {
    // Printed before there is a server to ask, so a port requested as 0 appears as 0 in the title.
    TestReport report("VEQ/1 端到端握手测试（真实 WebSocket，端口 " + std::to_string(wsPort) + "）",
                      options.out ? *options.out : std::cout);
    // A port asked for as 0 is shown, and used, as the one its listener took.
    const auto shownTcp = [tcpPort](const E2EServer& server) { return tcpPort ? tcpPort : server.boundPort(); };
    const auto shownWs = [wsPort](const E2EServer& server) { return wsPort ? wsPort : server.boundWsPort(); };
    WSPhoneSimulator::Options phoneOptions;
    // A timeout of zero or less leaves the simulator's own default in place.
    if (options.phoneReadTimeout.count() > 0) phoneOptions.readTimeout = options.phoneReadTimeout;
    const E2ERun run{
        "veq-ws-e2e-",
        "WS-PHONE-",
        {tcpPort, wsPort, "MAC-WS-ID", "WS 测试 Mac", "WS 测试手机"},
        [&](const E2EServer& server) {
            return "TCP 监听 :" + std::to_string(shownTcp(server)) + " 与 WS 监听 :" + std::to_string(shownWs(server)) +
                   " 已启动";
        },
        [&](const E2EServer& server, const SimulatedPhoneIdentity& phone) {
            // The phone gets the WebSocket port, though the server listens on both, and the
            // server's public signing key along with its own identity.
            return WSPhoneSimulator::run(shownWs(server), phone.signingKey, phone.deviceId,
                                         server.macSigningPublicKey(), phoneOptions);
        },
    };
    return runEndToEnd(report, run, options);
}

} // namespace VEQE2EWebSocketTest

} // namespace veq
