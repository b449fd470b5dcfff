#include "VEQTandrel/selftest/VEQE2ETest.h"

#include "VEQTandrel/selftest/E2EServer.h"
#include "VEQTandrel/selftest/PhoneSimulator.h"
#include "VEQTandrel/selftest/TestDirectory.h"
#include "VEQTandrel/selftest/TestReport.h"

#include <iostream>

namespace veq {

namespace VEQE2ETest {

namespace {

// Beside the TCP port rather than on the product's 6770, so a run next to a running service takes
// nothing from it.
std::uint16_t webSocketPortBeside(std::uint16_t port) {
    return (port == 0 || port == UINT16_MAX) ? 0 : static_cast<std::uint16_t>(port + 1);
}

} // namespace

bool run(std::uint16_t port, const E2ETestOptions& options) {
    TestReport report("VEQ/1 端到端握手测试（真实 TCP）", options.out ? *options.out : std::cout);
    {
        TestDirectory directory("veq-e2e-");
        const auto phone = SimulatedPhoneIdentity::make("PHONE-TEST-");
        if (!phone) {
            report.check("生成手机签名密钥", false, "KEY_GENERATION_FAILED");
            return report.finish();
        }
        E2EServer server(directory.path(), {port, webSocketPortBeside(port), "MAC-TEST-ID", "测试 Mac", "测试手机"},
                         options.pairPhone ? &*phone : nullptr);
        if (auto started = server.start(); !started) {
            report.line("  ❌ 服务端启动失败: " + started.error().description());
            return false;
        }
        report.check("服务端监听 :" + std::to_string(server.boundPort()), true);

        PhoneSimulator::Options phoneOptions;
        if (options.phoneReadTimeout.count() > 0) phoneOptions.readTimeout = options.phoneReadTimeout;
        for (const auto& step : PhoneSimulator::run(server.boundPort(), phone->signingKey, phone->deviceId,
                                                    server.macSigningPublicKey(), phoneOptions))
            report.check(step.name, step.ok, step.detail);
        server.stop();
    }
    return report.finish();
}

} // namespace VEQE2ETest

} // namespace veq
