#pragma once

// A real server on free loopback ports whose router holds the given adapters, with phones paired
// and connected on demand: what the benchmarks that time a phone's calls stand on.

#include "VEQTandrel/adapters/AgentAdapter.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/VEQServer.h"

#include "server/ServerFixtures.h"
#include "support/TestPhone.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace veq::veqtest {

class BenchServer {
public:
    // Keys live under `dir`; throws when the server cannot start (a benchmark has nothing to time).
    BenchServer(const std::filesystem::path& dir, std::vector<std::shared_ptr<AgentAdapter>> adapters)
        : keyStore_(dir / "keys", std::make_shared<platform::InMemoryCredentialStore>()),
          router_(std::make_shared<MessageRouter>("MAC-BENCH", "Bench Mac", "0.1.0", std::move(adapters), keyStore_,
                                                  std::vector<std::filesystem::path>{}, nullptr)),
          server_(std::make_unique<VEQServer>(
              0, std::uint16_t{0}, [this](const std::string& id) { return paired_.lookup(id); },
              [this](const VEQRequest& request, VEQConnection& conn) { return router_->handle(request, &conn); },
              keyStore_)) {
        if (!server_->start().ok()) throw std::runtime_error("server did not start");
    }
    ~BenchServer() { server_->stop(); }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    // Pairs `phone` and connects it over TCP through the handshake; false when either failed.
    bool connect(TestPhone& phone) {
        paired_.add(phone.deviceId(), phone.signingPublicKey());
        return phone.connectTcp(server_->boundPort()) && phone.handshake(keyStore_.signingPublicKeyData().value());
    }

private:
    VEQKeyStore keyStore_;
    PairedPhones paired_;
    std::shared_ptr<MessageRouter> router_;
    std::unique_ptr<VEQServer> server_;
};

} // namespace veq::veqtest
