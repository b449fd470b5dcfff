// Many phones at once beside misbehaving peers: every well-behaved request is answered, the caps
// close the flood (the oldest unauthenticated peers first), and the memory peers make the server hold
// stays within what the caps allow.

#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/server/VEQConnection.h"
#include "VEQTandrel/server/VEQTcpTransport.h"

#include "RawSockets.h"
#include "ServerHarness.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

namespace veq {

namespace veqtest {
namespace {

constexpr int kPhones = 200;
constexpr int kRequestsPerPhone = 100;
constexpr int kMisbehaving = 50;
constexpr int kFlood = 300;
// Every fourth misbehaving peer (kind 2) sends an unterminated line; the first group's are over the
// cap, so the server closes those and they hold no place among the unauthenticated.
constexpr int kOverCapPeers = (kMisbehaving + 1) / 4;

// A peer's line that never ends, eight times what a connection may buffer: the server must refuse
// it at the cap instead of holding it.
constexpr std::size_t kOverCapLine = 8 * VEQConnection::kMaxBufferedBytes;
// The flood's unterminated lines stay below the cap of a peer that has not authenticated, so the
// server keeps them.
constexpr std::size_t kFloodLine = VEQConnection::kMaxBufferedBytesBeforeAuth / 2;

// Opens one misbehaving connection of the given kind and leaves it open; -1 when the connect fails.
int misbehave(std::uint16_t port, int kind, std::size_t unterminatedLine) {
    const int fd = rawConnect(port);
    if (fd < 0) return fd;
    timeval tv{10, 0}; // a server that stops reading makes the send fail, not hang
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    switch (kind % 4) {
    case 0: sendAll(fd, "AAAAAQEA"); break;                                          // a half-sent line
    case 1: sendAll(fd, std::string("\x01\xff garbage\n\n@@==\n\0\n\0", 20)); break; // garbage lines
    case 2: sendAll(fd, std::string(unterminatedLine, 'Q')); break;                  // a line that never ends
    default: break;                                                                  // never says anything
    }
    return fd;
}

// What the server may hold for this test's peers under its caps: every open connection's own state
// (with the TCP transport's read buffer), and the unterminated text each flood peer sent, which
// stays below the line cap. The state allowance is about twice what a connection was measured to
// use. Without the line cap the over-long lines alone would exceed the bound several times over.
std::size_t heldBytesAllowed() {
    constexpr std::size_t kStatePerConnection = VEQTcpTransport::kReadChunkBytes + 64 * 1024;
    constexpr std::size_t kPhoneSidePerPhone = 64 * 1024; // the phones live in this process too
    constexpr std::size_t kFixed = 16 * 1024 * 1024;      // allocator, log capture, threads
    const std::size_t connections = kPhones + VEQServerLimits::kMaxUnauthenticated;
    const std::size_t floodLines = (kFlood + 3) / 4;
    return connections * kStatePerConnection + kPhones * kPhoneSidePerPhone + floodLines * kFloodLine + kFixed;
}

TEST(ServerStressTest, PhonesAreServedBesideMisbehavingPeersAndTheFloodIsCapped) {
    LogCapture quiet;                             // keeps hundreds of connection log lines off the test output
    ServerHarness harness(sharedAddressLimits()); // every peer comes from 127.0.0.1
    const auto port = harness.server->boundPort();
    const std::size_t heapBefore = liveHeapBytes();
    ASSERT_LT(heldBytesAllowed(), kOverCapPeers * kOverCapLine) << "the bound could not catch a missing cap";

    std::vector<int> bad;
    for (int i = 0; i < kMisbehaving; ++i)
        bad.push_back(misbehave(port, i, kOverCapLine));
    EXPECT_EQ(std::count(bad.begin(), bad.end(), -1), 0) << "misbehaving peers that could not connect";

    std::vector<std::unique_ptr<TestPhone>> phones;
    for (int i = 0; i < kPhones; ++i)
        phones.push_back(harness.phone("STRESS-" + std::to_string(i)));
    std::atomic<int> answered{0};
    std::atomic<int> handshakes{0};
    std::atomic<int> connectFailures{0};
    std::latch go(kPhones);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPhones; ++i) {
        threads.emplace_back([&, i] {
            auto& phone = *phones[static_cast<std::size_t>(i)];
            phone.timeout = 30s; // hundreds of peers share one server thread, under a sanitizer too
            go.arrive_and_wait();
            const bool ws = i % 2 == 1;
            if (!(ws ? phone.connectWebSocket(harness.server->boundWsPort()) : phone.connectTcp(port))) {
                ++connectFailures;
                return;
            }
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
    EXPECT_EQ(connectFailures.load(), 0);
    EXPECT_EQ(handshakes.load(), kPhones);
    EXPECT_EQ(answered.load(), kPhones * kRequestsPerPhone);

    // The flood: far more unauthenticated connections than the cap allows, all at once. Each one past
    // the cap displaces the oldest unauthenticated peer: the misbehaving ones still open go first.
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.push_back(misbehave(port, i, kFloodLine));
    EXPECT_EQ(std::count(flood.begin(), flood.end(), -1), 0) << "flood connections that could not connect";
    const int floodDisplaced = kFlood - static_cast<int>(VEQServerLimits::kMaxUnauthenticated);
    EXPECT_EQ(awaitClosed(bad, kMisbehaving), kMisbehaving) << "over-long lines refused, the rest displaced";
    EXPECT_GE(awaitClosed(flood, floodDisplaced), floodDisplaced);
    EXPECT_LE(harness.server->activeConnectionCount(),
              kPhones + static_cast<int>(VEQServerLimits::kMaxUnauthenticated));

    for (int i = 0; i < kPhones; i += 10) {
        auto reply = phones[static_cast<std::size_t>(i)]->call(1000, "device.info");
        ASSERT_TRUE(reply) << i;
        EXPECT_TRUE(reply->at("ok").as_bool());
    }
    // Live heap rather than resident memory: what the allocator keeps cached for later is not held.
    const std::size_t heapNow = liveHeapBytes();
    const std::size_t grown = heapNow > heapBefore ? heapNow - heapBefore : 0;
    EXPECT_LT(grown, heldBytesAllowed()) << "grown by " << grown / 1024 << " KiB";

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
