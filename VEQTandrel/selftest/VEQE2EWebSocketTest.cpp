#include "VEQTandrel/selftest/VEQE2EWebSocketTest.h"

#include "VEQTandrel/selftest/E2EServer.h"
#include "VEQTandrel/selftest/TestDirectory.h"
#include "VEQTandrel/selftest/TestReport.h"
#include "VEQTandrel/selftest/WSPhoneSimulator.h"

#include <iostream>

namespace veq {

namespace VEQE2EWebSocketTest {

bool run(std::uint16_t tcpPort, std::uint16_t wsPort, const E2ETestOptions& options) {
    TestReport report("VEQ/1 端到端握手测试（真实 WebSocket，端口 " + std::to_string(wsPort) + "）",
                      options.out ? *options.out : std::cout);
    {
        TestDirectory directory("veq-ws-e2e-");
        const auto phone = SimulatedPhoneIdentity::make("WS-PHONE-");
        if (!phone) {
            report.check("生成手机签名密钥", false, "KEY_GENERATION_FAILED");
            return report.finish();
        }
        E2EServer server(directory.path(), {tcpPort, wsPort, "MAC-WS-ID", "WS 测试 Mac", "WS 测试手机"},
                         options.pairPhone ? &*phone : nullptr);
        if (auto started = server.start(); !started) {
            report.line("  ❌ 服务端启动失败: " + started.error().description());
            return false;
        }
        // A port asked for as 0 is shown as the one the listener took.
        const auto shownTcp = tcpPort ? tcpPort : server.boundPort();
        const auto shownWs = wsPort ? wsPort : server.boundWsPort();
        report.check("TCP 监听 :" + std::to_string(shownTcp) + " 与 WS 监听 :" + std::to_string(shownWs) + " 已启动",
                     true);

        WSPhoneSimulator::Options phoneOptions;
        if (options.phoneReadTimeout.count() > 0) phoneOptions.readTimeout = options.phoneReadTimeout;
        for (const auto& step : WSPhoneSimulator::run(shownWs, phone->signingKey, phone->deviceId,
                                                      server.macSigningPublicKey(), phoneOptions))
            report.check(step.name, step.ok, step.detail);
        server.stop();
    }
    return report.finish();
}

} // namespace VEQE2EWebSocketTest

} // namespace veq
