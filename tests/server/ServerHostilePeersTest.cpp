// The server against peers that never authenticate: crowds of idle sockets from one host or many,
// lines of hellos, and what a WebSocket peer is told when it is closed.

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/server/VEQTcpTransport.h"
#include "VEQTandrel/server/VEQWebSocketTransport.h"

#include "HostileCrowd.h"
#include "RawSockets.h"
#include "ServerHarness.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <thread>

namespace veq {

namespace veqtest {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

enum class Via { tcp, webSocket };

constexpr int kCrowd = 300;

// The most lines of one kind the server logged about refused and displaced connections.
int crowdLogLinesOfOneKind(const LogCapture& log) {
    int tooFast = 0;
    int full = 0;
    int displaced = 0;
    for (const auto& line : log.lines()) {
        tooFast += line.find("新连接过于频繁") != std::string::npos;
        full += line.find("连接数已达上限") != std::string::npos;
        displaced += line.starts_with("未认证连接已满");
    }
    return std::max({tooFast, full, displaced});
}

struct LockOutCase {
    const char* name;
    int addresses; // the crowd comes from 127.0.0.2 onwards, the phone from 127.0.0.1
    Via via;
};

class LockOutTest : public ::testing::TestWithParam<LockOutCase> {};

// Idle sockets that never say a word must not keep a paired phone out.
TEST_P(LockOutTest, APairedPhoneAuthenticatesWithinASecondBesideACrowdOfIdleSockets) {
    LogCapture log;
    ServerHarness harness; // the limits a user's server has
    std::vector<int> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        const auto source = "127.0.0." + std::to_string(2 + i % GetParam().addresses);
        const auto port = i % 2 ? harness.server->boundWsPort() : harness.server->boundPort();
        crowd.push_back(rawConnectFrom(source, port));
        ASSERT_GE(crowd.back(), 0) << source;
    }
    // One host keeps only its own few places; many hosts keep at most the unauthenticated cap.
    const int mayStay = GetParam().addresses == 1 ? static_cast<int>(VEQServerLimits::kMaxUnauthenticatedPerAddress)
                                                  : static_cast<int>(VEQServerLimits::kMaxUnauthenticated);
    EXPECT_EQ(awaitClosed(crowd, kCrowd - mayStay), kCrowd - mayStay);
    EXPECT_EQ(crowdLogLinesOfOneKind(log), 1) << "refusals are logged, a flood of each kind once per interval";

    auto phone = harness.phone("PHONE-LOCKED-OUT");
    phone->timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    const bool connected = GetParam().via == Via::tcp ? phone->connectTcp(harness.server->boundPort())
                                                      : phone->connectWebSocket(harness.server->boundWsPort());
    ASSERT_TRUE(connected);
    ASSERT_TRUE(phone->handshake(harness.macKey));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(phone->call(1, "ping")->at("ok").as_bool());
    for (int fd : crowd)
        ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Crowds, LockOutTest,
                         ::testing::Values(LockOutCase{"OneAddressTcp", 1, Via::tcp},
                                           LockOutCase{"OneAddressWebSocket", 1, Via::webSocket},
                                           LockOutCase{"SixtyAddressesTcp", 60, Via::tcp},
                                           LockOutCase{"SixtyAddressesWebSocket", 60, Via::webSocket}),
                         [](const auto& param) { return std::string(param.param.name); });

// Peers that fail before auth in the same way, again and again, leave one line of each kind per
// interval; an authenticated phone's own line is never held back.
TEST(PeerFailureLogTest, EachKindOfFailureBeforeAuthIsLoggedOncePerInterval) {
    LogCapture log;
    ServerHarness harness(sharedAddressLimits());
    const auto port = harness.server->boundPort();
    const std::string over(VEQConnection::kMaxBufferedBytesBeforeAuth + 1, 'A');
    std::vector<int> peers;
    for (int i = 0; i < 20; ++i) {
        const int fd = rawConnect(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, i % 2 ? handshakeLine({{"step", "hello"}}) : over));
        peers.push_back(fd);
    }
    EXPECT_EQ(awaitClosed(peers, 20), 20);
    const auto count = [&](std::string_view start) {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(start); });
    };
    EXPECT_EQ(count("握手失败: "), 1);
    EXPECT_EQ(count("连接缓冲超过 "), 1);

    auto phone = harness.connectedPhone("PHONE-AUTHED");
    ASSERT_TRUE(phone->channel().send(handshakeLine({{"step", "auth"}})));
    EXPECT_TRUE(phone->channel().waitForClose());
    EXPECT_TRUE(eventually([&] { return count("握手失败: ") == 2; })) << "a second auth is the phone's own doing";
    for (int fd : peers)
        ::close(fd);
}

class HelloFloodTest : public ::testing::TestWithParam<Via> {};

// Each hello costs the server a signature: a line of a hundred gets a few answers, then the close.
TEST_P(HelloFloodTest, ALineOfHellosGetsTheAllowedAnswersThenTheClose) {
    ServerHarness harness;
    auto phone = harness.phone("PHONE-FLOOD", false);
    ASSERT_TRUE(GetParam() == Via::tcp ? phone->connectTcp(harness.server->boundPort())
                                       : phone->connectWebSocket(harness.server->boundWsPort()));
    const auto line = concatenatedFrames(phone->handshakeState(), 100) + "\n";
    LogCapture log;
    ASSERT_TRUE(phone->channel().send(line));
    // Answers still queued when the server closes may be dropped with the connection.
    int acks = 0;
    while (auto frame = phone->channel().readFrame()) {
        auto reply = VEQJson::parseObject(veq::textOf(frame->payload));
        ASSERT_TRUE(reply);
        EXPECT_EQ(VEQJson::stringMember(*reply, "step"), "hello_ack");
        ++acks;
    }
    EXPECT_LE(acks, VEQConnection::kMaxHellos);
    EXPECT_TRUE(harness.counts.waitFor(0)) << "the server closed the connection";
    EXPECT_TRUE(log.contains("握手失败: HANDSHAKE_FAILED: TOO_MANY_HELLOS"));
}

INSTANTIATE_TEST_SUITE_P(Both, HelloFloodTest, ::testing::Values(Via::tcp, Via::webSocket),
                         [](const auto& param) { return param.param == Via::tcp ? "Tcp" : "WebSocket"; });

struct PileCase {
    const char* name;
    std::string (*line)();
};

const PileCase kPiles[] = {
    // Each frame a pair request the server checks in full, each line as long as it may be.
    {"PairRequestsUpToTheCap", [] { return pairRequestPileLine(VEQConnection::kMaxBufferedBytesBeforeAuth); }},
    // Thousands of frames per line behind one pair request.
    {"TinyFramesUpToTheCap", [] { return tinyFramesLine(VEQConnection::kMaxBufferedBytesBeforeAuth); }},
    // Lines a phone that has authenticated could send, from peers that have not.
    {"PairRequestsInTwoMegabyteLines", [] { return pairRequestPileLine(VEQConnection::kMaxBufferedBytes); }},
};

// What the server may hold for a full house of unauthenticated peers: per connection, its line
// buffer (with the room its growth leaves) and the decoded rest of a line, the TCP read buffer and
// the connection's own state; and a fixed part for the allocator, the log capture and threads.
std::size_t pileBytesAllowed() {
    constexpr std::size_t kPerConnection =
        3 * VEQConnection::kMaxBufferedBytesBeforeAuth + VEQTcpTransport::kReadChunkBytes + 64 * 1024;
    return VEQServerLimits::kMaxUnauthenticated * kPerConnection + 32 * 1024 * 1024;
}

class HostilePileTest : public ::testing::TestWithParam<PileCase> {};

// A full house of peers that pile up pair requests and frames must hold no more than the caps allow,
// and must not keep a paired phone out.
TEST_P(HostilePileTest, TheHeapStaysWithinTheCapsAndAPairedPhoneGetsInAtOnce) {
    LogCapture quiet;
    ServerHarness harness; // the limits a user's server has
    constexpr int kAddresses = 32;
    constexpr int kPerAddress = static_cast<int>(VEQServerLimits::kMaxUnauthenticatedPerAddress);
    const std::size_t heapBefore = liveHeapBytes();
    std::size_t peak = heapBefore;
    const auto sample = [&] { peak = std::max(peak, liveHeapBytes()); };
    {
        HostileCrowd crowd(harness.server->boundPort(), kAddresses, kPerAddress, GetParam().line(),
                           HostileCrowd::Closed::staysClosed);
        // A line, or a close, for every peer: the pile is in place.
        EXPECT_TRUE(eventually(
            [&] {
                sample();
                return crowd.linesSent() + crowd.closedByServer() >= kAddresses * kPerAddress;
            },
            60s));

        auto phone = harness.phone("PHONE-BESIDE-THE-PILE");
        // It waits its turn behind every peer's frames; under a sanitizer that takes many seconds.
        phone->timeout = 60s;
        ASSERT_TRUE(phone->connectTcp(harness.server->boundPort())) << "first try";
        ASSERT_TRUE(phone->handshake(harness.macKey)) << "first try";
        EXPECT_TRUE(phone->call(1, "ping")->at("ok").as_bool());
        sample();
    }
    const std::size_t grown = peak - heapBefore;
    EXPECT_LT(grown, pileBytesAllowed()) << "grown by " << grown / 1024 << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePileTest, ::testing::ValuesIn(kPiles),
                         [](const auto& param) { return std::string(param.param.name); });

// A WebSocket client written for these tests, to see the close frame and the upgrade answer.
class RawWebSocket {
public:
    RawWebSocket() : ws_(io_) {}

    bool open(std::uint16_t port) {
        boost::system::error_code ec;
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) ws_.handshake(upgradeAnswer, "127.0.0.1:" + std::to_string(port), "/", ec);
        return !ec;
    }
    // Sends a hello and reads its answer, so the server has surely finished the upgrade.
    bool roundTrip() {
        PhoneHandshake phone("PHONE-WS", PhoneKey::generate());
        boost::system::error_code ec;
        ws_.write(asio::buffer(phone.helloLine()), ec);
        return !ec && read();
    }
    bool send(std::string_view text) {
        boost::system::error_code ec;
        ws_.write(asio::buffer(text.data(), text.size()), ec);
        return !ec;
    }
    // Reads until the server ends the connection; the close frame's code, or absent when the socket
    // ended without one (what a phone sees as 1006) or nothing ended within the time.
    std::optional<websocket::close_code> awaitClose(std::chrono::seconds timeout = 5s) {
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (;;) {
            boost::beast::flat_buffer message;
            boost::system::error_code ec;
            ws_.read(message, ec);
            if (ec == websocket::error::closed) return static_cast<websocket::close_code>(ws_.reason().code);
            if (ec) return std::nullopt;
        }
    }

    websocket::response_type upgradeAnswer;

private:
    bool read() {
        boost::beast::flat_buffer message;
        boost::system::error_code ec;
        ws_.read(message, ec);
        return !ec;
    }

    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
};

struct CloseFrameCase {
    const char* name;
    // Makes the server close the socket.
    void (*trigger)(ServerHarness&, RawWebSocket&);
    websocket::close_code code;
};

const CloseFrameCase kCloseFrameCases[] = {
    {"FailedHello",
     [](ServerHarness&, RawWebSocket& ws) {
         ASSERT_TRUE(ws.send(handshakeLine({{"step", "hello"}})));
     },
     websocket::close_code::policy_error},
    {"TooManyHellos",
     [](ServerHarness&, RawWebSocket& ws) {
         PhoneHandshake phone("PHONE-WS", PhoneKey::generate());
         for (int i = 0; i < VEQConnection::kMaxHellos; ++i)
             ASSERT_TRUE(ws.send(phone.helloLine()));
     },
     websocket::close_code::policy_error},
    {"HandshakeTimeOut", [](ServerHarness&, RawWebSocket&) {}, websocket::close_code::policy_error},
    {"ServerStops", [](ServerHarness& harness, RawWebSocket&) { harness.server->stop(); },
     websocket::close_code::going_away},
    {"DisplacedByANewcomer",
     [](ServerHarness& harness, RawWebSocket&) {
         const int newcomer = rawConnect(harness.server->boundPort());
         ASSERT_GE(newcomer, 0);
         ::close(newcomer);
     },
     websocket::close_code::try_again_later},
    // Each message ends a line, so a line is too long when its message is; before auth a message may
    // hold a handshake step, not a megabyte.
    {"MessageTooLongBeforeAuth",
     [](ServerHarness&, RawWebSocket& ws) {
         ASSERT_TRUE(ws.send(std::string(VEQConnection::kMaxBufferedBytesBeforeAuth + 1, 'A')));
     },
     websocket::close_code::too_big},
};

class CloseFrameTest : public ::testing::TestWithParam<CloseFrameCase> {};

TEST_P(CloseFrameTest, TheServerSaysWhyBeforeItCloses) {
    auto limits = sharedAddressLimits();
    limits.maxUnauthenticated = 1;
    limits.handshakeTimeout = 1s;
    ServerHarness harness(limits);
    LogCapture quiet;
    RawWebSocket ws;
    ASSERT_TRUE(ws.open(harness.server->boundWsPort()));
    ASSERT_TRUE(ws.roundTrip());
    GetParam().trigger(harness, ws);
    const auto code = ws.awaitClose();
    ASSERT_TRUE(code) << "closed without a close frame";
    EXPECT_EQ(*code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, CloseFrameTest, ::testing::ValuesIn(kCloseFrameCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(WebSocketUpgradeTest, NoAnswerNamesTheLibraryOrItsVersion) {
    ServerHarness harness;
    RawWebSocket ws;
    ASSERT_TRUE(ws.open(harness.server->boundWsPort()));
    EXPECT_EQ(ws.upgradeAnswer.result(), http::status::switching_protocols);
    EXPECT_EQ(ws.upgradeAnswer[http::field::server], "VEQ/1");

    // A request that is not an upgrade is refused, just as anonymously.
    const int fd = rawConnect(harness.server->boundWsPort());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buffer[1024];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;
    EXPECT_NE(answer.find("\r\nServer: VEQ/1\r\n"), std::string::npos) << answer;
    std::string lower = answer;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("beast"), std::string::npos) << answer;
    EXPECT_EQ(lower.find("boost"), std::string::npos) << answer;
}

// After a crowd has gone, the idle server gives back what the crowd made it hold, while a phone
// stays connected throughout.
TEST(ServerMemoryTest, MemoryIsGivenBackOnceACrowdHasGone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps memory by its own rules";
#endif
    LogCapture quiet;
    ServerHarness harness;
    auto phone = harness.connectedPhone("PHONE-STAYS");
    const long before = residentKiB();

    // Each peer leaves a long line unfinished, which the server must hold until its line feed.
    // Lines below the allocator's mmap threshold, so they come from its heap, which keeps freed pages.
    constexpr int kPeers = 240;
    const std::string unfinished(60 * 1024, 'A');
    std::vector<int> crowd;
    for (int i = 0; i < kPeers; ++i) {
        crowd.push_back(rawConnectFrom("127.0.0." + std::to_string(2 + i % 60), harness.server->boundPort()));
        ASSERT_GE(crowd.back(), 0);
        sendAll(crowd.back(), unfinished);
    }
    const long crowdKiB = static_cast<long>(kPeers) * static_cast<long>(unfinished.size() / 1024);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (residentKiB() - before < crowdKiB * 9 / 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const long held = residentKiB() - before;
    ASSERT_GT(held, crowdKiB / 2) << "the crowd was not held";

    for (int fd : crowd)
        ::close(fd);
    ASSERT_TRUE(harness.counts.waitFor(1, 10s));
    long after = residentKiB() - before;
    const auto settle = std::chrono::steady_clock::now() + 5s;
    while (after > held / 4 && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(50ms);
        after = residentKiB() - before;
    }
    EXPECT_LT(after, held / 4) << "held " << held << " KiB while the crowd was there, still " << after << " KiB after";
    EXPECT_TRUE(phone->call(1, "ping")->at("ok").as_bool());
}

} // namespace
} // namespace veqtest

} // namespace veq
