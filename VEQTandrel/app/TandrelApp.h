#pragma once

#include "VEQTandrel/VEQExport.h"
#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/app/AdapterProber.h"
#include "VEQTandrel/app/MainLoop.h"
#include "VEQTandrel/core/DeviceIdentity.h"
#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/pairing/PairedDevice.h"
#include "VEQTandrel/platform/CancelSignal.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/ThreadAffinity.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veq {

class BonjourPublisher;
class MessageRouter;
class PairConfirmationPresenter;
class PairRequestHandler;
class PairingStore;
class ReceiptStore;
class VEQKeyStore;
class VEQServer;

// What a TandrelApp is built from besides its loop and key store. The defaults are the machine's
// own: the data directory, the protocol's ports, the two agent adapters, Avahi, the system's clocks.
struct TandrelAppOptions {
    // Makes the advertisement for (device id, fingerprint, TCP port, WebSocket port, display name).
    using PublisherFactory = std::function<std::unique_ptr<BonjourPublisher>(
        const std::string& deviceId, const std::string& fingerprint, std::int32_t port, std::int32_t wsPort,
        const std::string& name)>;

    std::filesystem::path dataDirectory; // empty: the data directory
    std::uint16_t port = VEQ::port;      // 0: any free port
    std::optional<std::uint16_t> wsPort; // absent: VEQ::wsPort
    // Absent: the Kestrune Harness adapter, then the Claude Code adapter, made on first use.
    std::optional<std::vector<std::shared_ptr<AgentAdapter>>> adapters;
    // What every part of the service reads time from: the stores, the pair requests, the router,
    // the adapters made here, the server and the probes.
    platform::Clock clock;
    PublisherFactory makePublisher; // empty: the Avahi publisher
    // Who asks the user about a pair request; without one such requests are refused.
    std::shared_ptr<PairConfirmationPresenter> presenter;
    std::chrono::milliseconds probeDeadline = AdapterProber::kProbeDeadline;
};

// The service as one object: the device identity, the stores, the adapters, the router, the
// pair-request handler, the server and the advertisement. It starts and stops them together,
// probes the adapters at start and every hour, and answers what a user interface asks: status
// lines, paired devices and one-time pairing strings. Every method runs on the main loop's thread.
class TandrelApp final {
public:
    static constexpr std::chrono::seconds kProbeInterval{3600};
    static constexpr const char* kVersion = "0.1.0";

    // Chooses the loop and options of the process-wide instance; call it before the first
    // shared(). False (and nothing changes) once the instance exists.
    VEQ_EXPORT static bool configureShared(std::shared_ptr<MainLoop> loop, TandrelAppOptions options);
    // The process-wide instance, made on first use (an Asio loop and the default options unless
    // configureShared() said otherwise) and never destroyed: the server's and Avahi's threads may
    // still run while the process ends. Throws VEQError when there is no data directory.
    VEQ_EXPORT static TandrelApp& shared();

    // Reads or creates the device identity and loads the stores, and removes the temporary files that
    // writes cut short left beside them; starts nothing, opens no port.
    // The loop and the key store must outlive the object. Throws VEQError when no data directory is
    // given and there is none (VEQPaths::dataDirectory()).
    TandrelApp(MainLoop& loop, VEQKeyStore& keyStore, TandrelAppOptions options = {});
    // Stops the service.
    ~TandrelApp();
    TandrelApp(const TandrelApp&) = delete;
    TandrelApp& operator=(const TandrelApp&) = delete;

    // Starts the service. Fails with the server's LISTEN_FAILED (nothing listens then) or with the
    // key store's error (the server then listens until stop()). Does nothing while running; after
    // a failure or a stop() it starts afresh.
    VEQ_EXPORT veq::Result<void> start();
    // Stops the probe timer, the advertisement, any pending pair confirmation and the server.
    // Harmless when nothing runs.
    void stop();

    // A new one-time pairing string "veq://pair?…", valid for VEQ::pairTtlSeconds; absent when no
    // signing key or nonce can be had (logged).
    VEQ_EXPORT std::optional<std::string> makePairString();
    // Listening ports and connections, the advertisement, the paired count, one line per adapter.
    std::vector<std::string> statusLines();
    // The most recent pairing first.
    std::vector<PairedDevice> pairedDevices() const;

    MainLoop& loop() const { return loop_; }
    const DeviceIdentity& identity() const { return identity_; }
    bool isRunning() const { return running_; }

private:
    const std::vector<std::shared_ptr<AgentAdapter>>& adapters();
    void runProbe();
    std::string listeningLine() const;

    MainLoop& loop_;
    const platform::ThreadAffinity loopThread_; // made on the main loop's thread
    const TandrelAppOptions options_;
    const DeviceIdentity identity_;
    VEQKeyStore& keyStore_;
    const std::shared_ptr<PairingStore> pairingStore_;
    const std::unique_ptr<ReceiptStore> receiptStore_;

    std::unique_ptr<VEQServer> server_;
    std::unique_ptr<BonjourPublisher> publisher_;
    std::shared_ptr<MessageRouter> router_;
    std::shared_ptr<PairRequestHandler> pairHandler_;
    std::unique_ptr<MainLoop::Timer> probeTimer_;
    std::optional<std::vector<std::shared_ptr<AgentAdapter>>> adapters_;
    // Fired by stop(), so that readings still running (a huge log, a decompressor child) end at
    // their next bounded step instead of holding the stop up; a fresh one for each start.
    std::shared_ptr<platform::CancelSignal> adapterCancel_;
    std::unique_ptr<AdapterProber> prober_;
    bool running_ = false;
};

} // namespace veq
