/*
 * Assembles a real server with its stores and router in a test directory, then runs a simulated
 * phone against it and turns the phone's steps into report checks. runEndToEnd drives the order:
 * make the phone's identity, construct the server with or without that phone paired, start it, run
 * the phone, stop, and print the summary. The pairing store is filled in the constructor, before
 * start can accept a connection.
 */
#include "VEQTandrel/selftest/E2EServer.h"

#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/pairing/PairingStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/platform/SecureRandom.h"
#include "VEQTandrel/selftest/TestDirectory.h"
#include "VEQTandrel/selftest/TestReport.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/VEQServer.h"

namespace veq {

namespace {

constexpr std::string_view kRouterVersion = "0.1.0";

// A credential store that is never there, so the key store keeps the test's key in its own file.
std::shared_ptr<platform::CredentialStore> noCredentialStore() {
    auto store = std::make_shared<platform::InMemoryCredentialStore>();
    store->setMode(platform::InMemoryCredentialStore::Mode::unavailable, "built-in test");
    return store;
}

} // namespace

std::optional<SimulatedPhoneIdentity> SimulatedPhoneIdentity::make(std::string_view deviceIdPrefix) {
    auto key = platform::P256PrivateKey::generate();
    const auto uuid = platform::randomUUIDString();
    if (!key || !uuid) return std::nullopt;
    return SimulatedPhoneIdentity{std::move(*key), std::string(deviceIdPrefix) + uuid->substr(0, 8)};
}

// Both stores are made before the router and the server, which are handed *keyStore_. server_ is
// the last member and so is destroyed first, while the key store still exists.
E2EServer::E2EServer(const std::filesystem::path& directory, const Settings& settings,
                     const SimulatedPhoneIdentity* pairedPhone)
    : pairingStore_(std::make_shared<PairingStore>(directory)),
      keyStore_(std::make_unique<VEQKeyStore>(directory, noCredentialStore())) {
    if (pairedPhone)
        pairingStore_->addPaired(pairedPhone->deviceId, pairedPhone->signingKey.publicKeyX963(),
                                 settings.phoneDisplayName);
    // The Claude Code adapter looks at a folder that never exists, so no real session is served.
    std::vector<std::shared_ptr<AgentAdapter>> adapters{std::make_shared<ClaudeCodeAdapter>(directory / "no-such-dir")};
    router_ =
        std::make_shared<MessageRouter>(settings.macDeviceId, settings.macDeviceName, std::string(kRouterVersion),
                                        std::move(adapters), *keyStore_, std::vector<std::filesystem::path>{}, nullptr);
    if (auto key = keyStore_->signingPublicKeyData()) macSigningPublicKey_ = std::move(*key);

    VEQServer::Limits limits;
    limits.loopbackOnly = true;
    // The callbacks hold their own shared pointers, so the pairing store and the router last as
    // long as the server keeps the callbacks.
    server_ = std::make_unique<VEQServer>(
        settings.port, settings.wsPort,
        [store = pairingStore_](const std::string& deviceId) { return store->lookupSigningKey(deviceId); },
        [router = router_](const VEQRequest& request, VEQConnection& connection) {
            return router->handle(request, &connection);
        },
        *keyStore_, nullptr, VEQServer::ConnectionCountCallback{}, limits);
}

// After a full run stop() has been called already, so server_->stop() must bear a second call.
E2EServer::~E2EServer() { stop(); }

veq::Result<void> E2EServer::start() { return server_->start(); }

void E2EServer::stop() { server_->stop(); }

std::uint16_t E2EServer::boundPort() const { return server_->boundPort(); }

std::uint16_t E2EServer::boundWsPort() const { return server_->boundWsPort(); }

bool runEndToEnd(TestReport& report, const E2ERun& run, const E2ETestOptions& options) {
    {
        // Declared before the server, so the server is gone before the directory is removed; the
        // inner scope ends both before the summary is printed.
        TestDirectory directory(run.directoryPrefix);
        const auto phone = SimulatedPhoneIdentity::make(run.phoneIdPrefix);
        if (!phone) {
            report.check("生成手机签名密钥", false, "KEY_GENERATION_FAILED");
            return report.finish();
        }
        E2EServer server(directory.path(), run.settings, options.pairPhone ? &*phone : nullptr);
        if (auto started = server.start(); !started) {
            // The directory, which holds the test's private key, goes with this scope all the same.
            report.line("  ❌ 服务端启动失败: " + started.error().description());
            return false;
        }
        // Start has succeeded by now, so this only records a passed check. The name is built here
        // because it may quote the bound ports, which are known only after start.
        report.check(run.listeningName(server), true);
        for (const auto& step : run.runPhone(server, *phone))
            report.check(step.name, step.ok, step.detail);
        server.stop();
    }
    return report.finish();
}

} // namespace veq
