#include "VEQTandrel/app/TandrelApp.h"

#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/core/VEQPaths.h"
#include "VEQTandrel/discovery/BonjourPublisher.h"
#include "VEQTandrel/discovery/VEQBonjourPublisher.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"
#include "VEQTandrel/pairing/PairingCode.h"
#include "VEQTandrel/pairing/PairingStore.h"
#include "VEQTandrel/pairing/ReceiptStore.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/VEQServer.h"

#include <mutex>

namespace veq {

namespace {

std::filesystem::path dataDirectoryOf(const TandrelAppOptions& options) {
    return options.dataDirectory.empty() ? VEQPaths::dataDirectory() : options.dataDirectory;
}

// A write cut short (the process killed) leaves its temporary file beside the file it was to
// replace, for ever unless removed here. Only files older than this start go: a newer one may be a
// write of another instance in progress.
void removeLeftoverTemporaries(const std::filesystem::path& directory) {
    const std::string_view written[] = {DeviceIdentity::kFileName, VEQKeyStore::kFallbackFileName,
                                        PairingStore::kFileName, ReceiptStore::kFileName};
    const auto removed = platform::removeLeftoverTemporaries(directory, written, std::chrono::system_clock::now());
    if (removed > 0) VEQDebug::log("已删除数据目录中 " + std::to_string(removed) + " 个中断的写入留下的临时文件");
}

std::unique_ptr<BonjourPublisher> avahiPublisher(const std::string& deviceId, const std::string& fingerprint,
                                                 std::int32_t port, std::int32_t wsPort, const std::string& name) {
    return std::make_unique<VEQBonjourPublisher>(deviceId, fingerprint, port, wsPort, name);
}

// What configureShared() chose, until shared() takes it.
struct SharedSetup {
    std::mutex mutex;
    bool taken = false;
    std::shared_ptr<MainLoop> loop;
    TandrelAppOptions options;
};

SharedSetup& sharedSetup() {
    static auto* setup = new SharedSetup; // outlives every thread that might still ask
    return *setup;
}

} // namespace

bool TandrelApp::configureShared(std::shared_ptr<MainLoop> loop, TandrelAppOptions options) {
    auto& setup = sharedSetup();
    std::lock_guard lock(setup.mutex);
    if (setup.taken) return false;
    setup.loop = std::move(loop);
    setup.options = std::move(options);
    return true;
}

TandrelApp& TandrelApp::shared() {
    static TandrelApp* const instance = [] {
        auto& setup = sharedSetup();
        std::lock_guard lock(setup.mutex);
        setup.taken = true;
        if (!setup.loop) setup.loop = makeAsioMainLoop();
        // The loop is held by the setup, which is never destroyed either.
        return new TandrelApp(*setup.loop, VEQKeyStore::shared(), std::move(setup.options));
    }();
    return *instance;
}

TandrelApp::TandrelApp(MainLoop& loop, VEQKeyStore& keyStore, TandrelAppOptions options)
    : loop_(loop), options_(std::move(options)), identity_(dataDirectoryOf(options_), options_.clock),
      keyStore_(keyStore), pairingStore_(std::make_shared<PairingStore>(dataDirectoryOf(options_), options_.clock)),
      receiptStore_(std::make_unique<ReceiptStore>(dataDirectoryOf(options_), options_.clock)),
      prober_(std::make_unique<AdapterProber>(loop, options_.probeDeadline, options_.clock)) {
    removeLeftoverTemporaries(dataDirectoryOf(options_));
}

TandrelApp::~TandrelApp() { stop(); }

const std::vector<std::shared_ptr<AgentAdapter>>& TandrelApp::adapters() {
    if (!adapters_) {
        if (options_.adapters) {
            adapters_ = *options_.adapters;
        } else {
            adapters_ = std::vector<std::shared_ptr<AgentAdapter>>{
                std::make_shared<KRBotAdapter>(std::nullopt, ZstdHelper::shared(), options_.clock),
                std::make_shared<ClaudeCodeAdapter>(std::nullopt, options_.clock)};
        }
    }
    return *adapters_;
}

void TandrelApp::runProbe() {
    VEQ_ASSERT_THREAD(loopThread_.onOwnerThread(), "TandrelApp: main loop only");
    prober_->runPass(adapters());
}

veq::Result<void> TandrelApp::start() {
    VEQ_ASSERT_THREAD(loopThread_.onOwnerThread(), "TandrelApp: main loop only");
    if (running_) return {};
    // Whatever a failed start left behind (a listening server) goes before starting afresh.
    stop();

    VEQDebug::log("Morvane Tandrel 启动");
    VEQDebug::log("deviceId = " + identity_.deviceId());
    VEQDebug::log("deviceName = " + identity_.displayName());
    adapterCancel_ = std::make_shared<platform::CancelSignal>();
    for (const auto& adapter : adapters())
        adapter->setCancelSignal(adapterCancel_);
    if (const int reconciled = receiptStore_->reconcileOnStartup(); reconciled > 0)
        VEQDebug::log("启动对账：" + std::to_string(reconciled) + " 条未完成指令标记为 unknown（不自动重试）");
    runProbe();

    auto handler = std::make_shared<PairRequestHandler>(pairingStore_);
    if (options_.presenter) handler->setPresenter(options_.presenter);
    auto router =
        std::make_shared<MessageRouter>(identity_.deviceId(), identity_.displayName(), kVersion, adapters(), keyStore_,
                                        std::vector<std::filesystem::path>{}, handler, options_.clock);
    router_ = router;
    pairHandler_ = handler;

    // The server never outlives this object (stop() ends it), so the lookup may hold the store.
    auto server = std::make_unique<VEQServer>(
        options_.port, options_.wsPort,
        [store = pairingStore_](const std::string& deviceId) { return store->lookupSigningKey(deviceId); },
        [router](const VEQRequest& request, VEQConnection& connection) { return router->handle(request, &connection); },
        keyStore_, router, [](int count) { VEQDebug::log("当前连接数: " + std::to_string(count)); },
        VEQServer::Limits{}, options_.clock);
    if (auto started = server->start(); !started) return started.error();
    server_ = std::move(server);

    auto fingerprint = keyStore_.signingFingerprint();
    if (!fingerprint) return fingerprint.error();

    const auto makePublisher =
        options_.makePublisher ? options_.makePublisher : TandrelAppOptions::PublisherFactory(&avahiPublisher);
    // The ports the listeners hold, which differ from the protocol's when the environment moves them
    // or a test asks for any free port. A WebSocket listener that could not start holds none; the
    // port it was given is named then, as the phone expects a value there, and TCP still serves.
    const auto wsPort = server_->boundWsPort() ? server_->boundWsPort() : options_.wsPort.value_or(VEQ::wsPort);
    publisher_ =
        makePublisher(identity_.deviceId(), *fingerprint, server_->boundPort(), wsPort, identity_.displayName());
    publisher_->start();

    probeTimer_ = loop_.scheduleRepeating(kProbeInterval, [this] { runProbe(); });
    running_ = true;
    VEQDebug::log("就绪：手机可在「设备」页发现这台电脑");
    return {};
}

void TandrelApp::stop() {
    VEQ_ASSERT_THREAD(loopThread_.onOwnerThread(), "TandrelApp: main loop only");
    running_ = false;
    if (probeTimer_) probeTimer_->cancel();
    probeTimer_.reset();
    if (publisher_) publisher_->stop();
    publisher_.reset();
    // A confirmation still waiting for the user holds a server thread: refuse it first.
    if (pairHandler_) pairHandler_->stop();
    if (server_) server_->stop();
    // The connections are closed: what their requests still read is of use to nobody.
    if (adapterCancel_) adapterCancel_->fire();
    server_.reset();
}

std::optional<std::string> TandrelApp::makePairString() {
    VEQ_ASSERT_THREAD(loopThread_.onOwnerThread(), "TandrelApp: main loop only");
    auto ephemeral = VEQKeyStore::makeEphemeralKey();
    if (!ephemeral) {
        VEQDebug::log("生成配对串失败: " + ephemeral.error().description());
        return std::nullopt;
    }
    auto signingKey = keyStore_.signingPublicKeyData();
    if (!signingKey) {
        VEQDebug::log("生成配对串失败: " + signingKey.error().description());
        return std::nullopt;
    }
    const auto nonceText = pairingStore_->issuePairNonce(); // logs its own failure
    if (!nonceText) return std::nullopt;
    auto nonce = Base64::decode(*nonceText);
    if (!nonce) return std::nullopt;

    PairingCode code;
    code.deviceId = identity_.deviceId();
    code.ecdhPublicKey = ephemeral->publicKeyX963();
    code.signingPublicKey = std::move(*signingKey);
    code.nonce = std::move(*nonce);
    code.expiresAt = UnixTime::wholeSeconds(options_.clock.unixTime() + VEQ::pairTtlSeconds);
    auto text = code.toURLString();
    VEQDebug::log("生成配对串（5 分钟有效）");
    return text;
}

std::string TandrelApp::listeningLine() const {
    const auto tcpPort = server_ && server_->boundPort() ? server_->boundPort() : options_.port;
    const auto wsPort = server_ ? server_->boundWsPort() : std::uint16_t{0};
    const auto connections = server_ ? server_->activeConnectionCount() : 0;
    return "监听 TCP " + std::to_string(tcpPort) + " · WebSocket " +
           (wsPort ? std::to_string(wsPort) : std::string("未运行")) + " · 连接 " + std::to_string(connections);
}

std::vector<std::string> TandrelApp::statusLines() {
    VEQ_ASSERT_THREAD(loopThread_.onOwnerThread(), "TandrelApp: main loop only");
    std::vector<std::string> lines;
    lines.push_back(listeningLine());
    const bool published = publisher_ && publisher_->isPublished();
    lines.push_back("mDNS 广播：" + std::string(published ? "运行中" : "未运行") + "（" +
                    std::string(VEQ::serviceType) + "）");
    lines.push_back("已配对设备 " + std::to_string(pairingStore_->pairedCount()) + " 台");
    const auto& probed = prober_->lastProbe();
    for (const auto& adapter : adapters()) {
        const auto found = probed.find(adapter->id());
        lines.push_back(adapter->displayName() + "：" +
                        (found == probed.end() ? std::string("unknown") : std::string(toString(found->second.health))));
    }
    return lines;
}

std::vector<PairedDevice> TandrelApp::pairedDevices() const {
    VEQ_ASSERT_THREAD(loopThread_.onOwnerThread(), "TandrelApp: main loop only");
    return pairingStore_->allPaired();
}

} // namespace veq
