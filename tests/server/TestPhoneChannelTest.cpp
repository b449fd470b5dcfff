// The test phone's own waits: a server that stops answering, closing or reading must fail the
// phone's call within that call's time, never hold a test until ctest gives up on it.

#include "support/TestPhone.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace veq {

namespace veqtest {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

// A peer on a loopback port that accepts one connection (upgraded to WebSocket when asked) and
// then neither reads nor closes; it writes only the lines it is told to.
class QuietPeer {
public:
    explicit QuietPeer(bool webSocket) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        acceptor_.non_blocking(true);
        thread_ = std::thread([this, webSocket] { serve(webSocket); });
    }
    ~QuietPeer() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    QuietPeer(const QuietPeer&) = delete;
    QuietPeer& operator=(const QuietPeer&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Sends the line with its line feed (over WebSocket as one text message).
    void say(std::string line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line) + "\n");
        }
        wake_.notify_all();
    }

private:
    bool done() {
        std::lock_guard lock(mutex_);
        return done_;
    }

    void serve(bool webSocket) {
        websocket::stream<asio::ip::tcp::socket> ws(io_);
        boost::system::error_code ec;
        while (!done()) {
            acceptor_.accept(ws.next_layer(), ec);
            if (!ec) break;
            pollfd p{acceptor_.native_handle(), POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        if (!ws.next_layer().is_open()) return;
        if (webSocket) {
            ws.accept(ec);
            if (ec) return;
            ws.text(true);
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return done_ || !lines_.empty(); });
            if (done_) return;
            const auto line = std::move(lines_.front());
            lines_.pop_front();
            lock.unlock();
            if (webSocket)
                ws.write(asio::buffer(line), ec);
            else
                asio::write(ws.next_layer(), asio::buffer(line), ec);
            lock.lock();
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    bool done_ = false;
    std::thread thread_;
};

TEST(TestPhoneChannelTest, EveryWaitEndsInTimeWhenThePeerGoesQuiet) {
    // Far above the waits asked for, far below ctest's time-out: only a wait without a bound fails.
    constexpr auto kGenerous = 5s;
    constexpr auto kWait = 300ms;
    for (const bool webSocket : {false, true}) {
        SCOPED_TRACE(webSocket ? "WebSocket" : "TCP");
        QuietPeer peer(webSocket);
        auto channel = webSocket ? PhoneChannel::webSocket(peer.port(), kWait) : PhoneChannel::tcp(peer.port(), kWait);
        ASSERT_TRUE(channel);

        auto start = Clock::now();
        EXPECT_FALSE(channel->readLine(kWait));
        EXPECT_FALSE(channel->readFrame(kWait));
        EXPECT_FALSE(channel->waitForClose(kWait));
        EXPECT_LT(Clock::now() - start, kGenerous);

        // What arrives after a read gave up is still delivered, whole, to the next read.
        peer.say("late line");
        EXPECT_EQ(channel->readLine(kGenerous), "late line");

        // A peer that never reads: the send gives up once the socket buffers (a few MiB on loopback)
        // are full.
        const std::string tooMuch(16 * 1024 * 1024, 'x');
        start = Clock::now();
        EXPECT_FALSE(channel->send(tooMuch));
        EXPECT_LT(Clock::now() - start, kGenerous);
    }
}

TEST(TestPhoneChannelTest, AConnectToAPortNobodyListensOnFailsAtOnce) {
    std::uint16_t port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    EXPECT_EQ(rawConnect(port), -1);
    EXPECT_FALSE(PhoneChannel::tcp(port));
    EXPECT_FALSE(PhoneChannel::webSocket(port));
}

} // namespace
} // namespace veqtest

} // namespace veq
