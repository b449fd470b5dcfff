// Many phones at once beside misbehaving peers: every well-behaved request is answered, the caps
// close the flood (the oldest unauthenticated peers first), and memory stays bounded.

#include "VEQTandrel/core/VEQJson.h"

#include "RawSockets.h"
#include "ServerHarness.h"

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

namespace veq {

namespace veqtest {
namespace {

constexpr int kPhones = 200;
constexpr int kRequestsPerPhone = 100;
constexpr int kMisbehaving = 50;
constexpr int kFlood = 300;

// Opens one misbehaving connection of the given kind and leaves it open.
int misbehave(std::uint16_t port, int kind) {
    const int fd = rawConnect(port);
    if (fd < 0) return fd;
    switch (kind % 4) {
    case 0: sendAll(fd, "AAAAAQEA"); break;                                        // a half-sent line
    case 1: sendAll(fd, std::string("\x01\xff garbage\n\n@@==\n\0\n", 20)); break; // garbage lines
    case 2: sendAll(fd, std::string(256 * 1024, 'Q')); break;                      // a line that never ends
    default: break;                                                                // never says anything
    }
    return fd;
}

TEST(ServerStressTest, PhonesAreServedBesideMisbehavingPeersAndTheFloodIsCapped) {
    LogCapture quiet; // keeps hundreds of connection log lines off the test output
    ServerHarness harness(sharedAddressLimits());
    const auto port = harness.server->boundPort();
    const long rssBefore = residentKiB();

    std::vector<int> bad;
    for (int i = 0; i < kMisbehaving; ++i)
        bad.push_back(misbehave(port, i));

    std::vector<std::unique_ptr<TestPhone>> phones;
    for (int i = 0; i < kPhones; ++i)
        phones.push_back(harness.phone("STRESS-" + std::to_string(i)));
    std::atomic<int> answered{0};
    std::atomic<int> handshakes{0};
    std::latch go(kPhones);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPhones; ++i) {
        threads.emplace_back([&, i] {
            auto& phone = *phones[static_cast<std::size_t>(i)];
            phone.timeout = 30s; // hundreds of peers share one server thread, under a sanitizer too
            go.arrive_and_wait();
            const bool ws = i % 2 == 1;
            if (!(ws ? phone.connectWebSocket(harness.server->boundWsPort()) : phone.connectTcp(port))) return;
            if (!phone.handshake(harness.macKey)) return;
            ++handshakes;
            for (int r = 1; r <= kRequestsPerPhone; ++r) {
                const char* method = r % 10 == 0 ? "session.list" : "ping";
                auto reply = phone.call(r, method);
                if (reply && reply->at("id").as_int64() == r && reply->at("ok").as_bool()) ++answered;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(handshakes.load(), kPhones);
    EXPECT_EQ(answered.load(), kPhones * kRequestsPerPhone);

    // The flood: far more unauthenticated connections than the cap allows, all at once. Each one
    // past the cap displaces the oldest unauthenticated peer, the misbehaving ones first.
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.push_back(misbehave(port, i));
    const int displaced = kMisbehaving + kFlood - static_cast<int>(VEQServerLimits::kMaxUnauthenticated);
    EXPECT_EQ(awaitClosed(bad, kMisbehaving), kMisbehaving);
    EXPECT_GE(awaitClosed(flood, displaced - kMisbehaving), displaced - kMisbehaving);
    EXPECT_LE(harness.server->activeConnectionCount(),
              kPhones + static_cast<int>(VEQServerLimits::kMaxUnauthenticated));

    for (int i = 0; i < kPhones; i += 10) {
        auto reply = phones[static_cast<std::size_t>(i)]->call(1000, "device.info");
        ASSERT_TRUE(reply) << i;
        EXPECT_TRUE(reply->at("ok").as_bool());
    }
    // Buffers are capped per connection, so what hundreds of peers can make the server hold is bounded.
    const long grownKiB = residentKiB() - rssBefore;
    EXPECT_LT(grownKiB, 768 * 1024) << grownKiB;

    harness.server->stop();
    for (int fd : flood)
        EXPECT_TRUE(fd < 0 || closedByServer(fd));
    for (int fd : bad)
        ::close(fd);
    for (int fd : flood)
        ::close(fd);
}

} // namespace
} // namespace veqtest

} // namespace veq
