#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/platform/P256Key.h"
#include "VEQTandrel/selftest/E2ETestOptions.h"
#include "VEQTandrel/selftest/PhoneStep.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

class MessageRouter;
class PairingStore;
class TestReport;
class VEQKeyStore;
class VEQServer;

// The phone an end-to-end test simulates: its long-term signing key and its device id.
struct SimulatedPhoneIdentity {
    platform::P256PrivateKey signingKey;
    std::string deviceId;

    // deviceIdPrefix followed by the first 8 characters of a fresh UUID; absent when no key can be made.
    static std::optional<SimulatedPhoneIdentity> make(std::string_view deviceIdPrefix);
};

// The Mac side of an end-to-end test: a real server with its pairing store, router and key store,
// all in the test's own directory. The signing key is the test's own, kept in that directory and
// never in the user's credential store, so a test never creates or serves the product's identity.
// The server listens on 127.0.0.1 only and needs no pair router.
class E2EServer {
public:
    struct Settings {
        std::uint16_t port = 0;
        std::uint16_t wsPort = 0;
        std::string macDeviceId;
        std::string macDeviceName;
        std::string phoneDisplayName;
    };

    // Records `phone` as paired unless it is absent (a phone the Mac does not know).
    E2EServer(const std::filesystem::path& directory, const Settings& settings,
              const SimulatedPhoneIdentity* pairedPhone);
    ~E2EServer();
    E2EServer(const E2EServer&) = delete;
    E2EServer& operator=(const E2EServer&) = delete;

    veq::Result<void> start();
    void stop();

    // The Mac's long-term signing public key; absent when the key store can give none.
    const std::optional<veq::Bytes>& macSigningPublicKey() const { return macSigningPublicKey_; }
    std::uint16_t boundPort() const;
    std::uint16_t boundWsPort() const;

private:
    std::shared_ptr<PairingStore> pairingStore_;
    std::unique_ptr<VEQKeyStore> keyStore_;
    std::shared_ptr<MessageRouter> router_;
    std::optional<veq::Bytes> macSigningPublicKey_;
    std::unique_ptr<VEQServer> server_;
};

// The body both end-to-end tests share, after the title: a directory of the test's own, a phone and
// a server that knows it (unless the options say otherwise), the listening check, then one check per
// step the phone reports. A server that cannot start ends the run at once with one uncounted line.
struct E2ERun {
    std::string_view directoryPrefix;
    std::string_view phoneIdPrefix;
    E2EServer::Settings settings;
    // The name of the check that says the server listens.
    std::function<std::string(const E2EServer&)> listeningName;
    std::function<std::vector<PhoneStep>(const E2EServer&, const SimulatedPhoneIdentity&)> runPhone;
};

// The run's verdict, the summary printed unless the server could not start.
bool runEndToEnd(TestReport& report, const E2ERun& run, const E2ETestOptions& options);

} // namespace veq
