/*
 * Sets up a complete server in one constructor and starts it there, so a test can connect as soon
 * as the harness exists. A request goes from the server through the router to the fake adapter or
 * the blob directory, while connection counts flow back into a log the test can wait on. Signing
 * keys are looked up first in the table that phone() fills and then in the pairing store, so a
 * test can either skip pairing or go through it. The parts are public, and tests reach into them
 * to change the adapter or the confirmation.
 */
#pragma once

// A real server on free loopback ports with a router over a fake adapter, a blob directory, a
// pairing store and a pair-request handler, for the end-to-end and stress suites.

#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"
#include "VEQTandrel/pairing/PairingStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/VEQServer.h"

#include "ServerFixtures.h"
#include "support/ProcessMemory.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace veq {

namespace veqtest {

// This process's resident memory.
inline long residentKiB() { return static_cast<long>(processStatusKiB("VmRSS:")); }

// Limits for tests whose many peers all come from 127.0.0.1: the per-address limits would take
// them for one host.
inline VEQServerLimits sharedAddressLimits() {
    VEQServerLimits limits;
    // Copied from the default at this moment: a caller that changes maxUnauthenticated afterwards
    // leaves the per-address limit as it is.
    limits.maxUnauthenticatedPerAddress = limits.maxUnauthenticated;
    limits.newConnectionsPerSecondPerAddress = 1e9;
    limits.newConnectionBurstPerAddress = 1e9;
    return limits;
}

// The counts the server reports, awaitable.
class CountLog {
public:
    void record(int count) {
        {
            std::lock_guard lock(mutex_);
            counts_.push_back(count);
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        changed_.notify_all();
    }
    // Looks at the latest count only, so a value that came and went between two looks is missed.
    // An empty log matches nothing, not even 0.
    bool waitFor(int count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !counts_.empty() && counts_.back() == count; });
    }
    std::vector<int> counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> counts_;
};

class ServerHarness {
public:
    explicit ServerHarness(VEQServer::Limits limits = {}, bool pairing = true)
        : keyStore(dir.path() / "keys", std::make_shared<platform::InMemoryCredentialStore>()),
          adapter(std::make_shared<FakeAdapter>("claude-code", AdapterHealth::online)),
          store(std::make_shared<PairingStore>(dir.path() / "pairing")),
          handler(std::make_shared<PairRequestHandler>(store)) {
        writeFile(dir / "blobs/note.txt", "blob content");
        adapter->addSession("S-1", 1700000000, 3);
        for (int seq = 1; seq <= 3; ++seq)
            adapter->events.push_back({"S-1", seq, 1700000000 + seq, "message", {{"text", "hi/there"}}});
        router = std::make_shared<MessageRouter>("MAC-E2E", "测试 Mac", "0.1.0",
                                                 std::vector<std::shared_ptr<AgentAdapter>>{adapter}, keyStore,
                                                 std::vector<std::filesystem::path>{dir / "blobs"}, handler);
        // Port 0 lets the system pick a free port, so tests ask boundPort and boundWsPort for the
        // real ones.
        server = std::make_unique<VEQServer>(
            0, std::uint16_t{0},
            [this](const std::string& id) {
                if (auto key = paired.lookup(id)) return key;
                return store->lookupSigningKey(id);
            },
            [this](const VEQRequest& request, VEQConnection& conn) { return router->handle(request, &conn); }, keyStore,
            pairing ? router : nullptr, [this](int count) { counts.record(count); }, limits);
        auto started = server->start();
        EXPECT_TRUE(started.ok());
        macKey = keyStore.signingPublicKeyData().value();
    }

    // With pair set to false the key stays out of the table, and the server does not know the
    // phone until it pairs.
    std::unique_ptr<TestPhone> phone(const std::string& deviceId, bool pair = true) {
        auto phone = std::make_unique<TestPhone>(deviceId);
        if (pair) paired.add(deviceId, phone->signingPublicKey());
        return phone;
    }

    std::unique_ptr<TestPhone> connectedPhone(const std::string& deviceId, bool webSocket = false) {
        auto p = phone(deviceId);
        const bool connected =
            webSocket ? p->connectWebSocket(server->boundWsPort()) : p->connectTcp(server->boundPort());
        EXPECT_TRUE(connected);
        // A failure is recorded but the phone is still returned, so the test goes on with it.
        EXPECT_TRUE(connected && p->handshake(macKey));
        return p;
    }

    ScratchDir dir;
    VEQKeyStore keyStore;
    PairedPhones paired;
    std::shared_ptr<FakeAdapter> adapter;
    std::shared_ptr<PairingStore> store;
    std::shared_ptr<PairRequestHandler> handler;
    std::shared_ptr<MessageRouter> router;
    CountLog counts;
    // Declared after everything its callbacks use, so it is destroyed before the router, the
    // counts and the stores.
    std::unique_ptr<VEQServer> server;
    veq::Bytes macKey;
};

} // namespace veqtest

} // namespace veq
