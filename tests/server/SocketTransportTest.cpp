// The write queue and close path that the TCP and WebSocket transports share, driven through a
// transport whose writes complete when the test says so.

#include "VEQTandrel/server/VEQSocketTransport.h"

#include "support/TestSupport.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace veq {
namespace veqtest {
namespace {

// Checks ordering, limits, pausing and wake-ups of the base transport with no network traffic. The
// scripted subclass only records each write and counts each read, so both stay in flight until a
// test calls completeWrite() or completeRead(), which feed the result back into the base class.
// The sink at the other end counts ready and closed notices. Rig ties these together and starts
// the transport, so a test begins with an open transport and its first read already under way.
// Only the wake-up tests run the io_context.
class ScriptedTransport final : public VEQSocketTransport {
public:
    explicit ScriptedTransport(boost::asio::io_context& io) : ScriptedTransport(boost::asio::ip::tcp::socket(io)) {}

    VEQTransportKind kind() const override { return VEQTransportKind::tcp; }
    void setMessageLimit(std::size_t) override {}
    // Completes the write in flight.
    void completeWrite(const boost::system::error_code& ec = {}) { written(ec); }
    // Completes the read in flight, as after its bytes went to the sink.
    void completeRead() { readMore(); }

    std::vector<std::string> started;
    int reads = 0;

private:
    // The base is constructed before socket_, so it sees the parameter while it still holds the
    // socket; the move comes after.
    explicit ScriptedTransport(boost::asio::ip::tcp::socket socket)
        : VEQSocketTransport(socket), socket_(std::move(socket)) {}

    boost::asio::ip::tcp::socket& socket() override { return socket_; }
    // Reports open at once, with no handshake, which is why the sink is ready as soon as Rig is
    // built.
    void open() override { opened(); }
    void readNext() override { ++reads; }
    void startWrite(const std::string& line) override { started.push_back(line); }
    const char* sendFailureText() const override { return "socket send 失败: "; }

    boost::asio::ip::tcp::socket socket_;
};

class Sink final : public VEQTransportSink {
public:
    void transportReady() override { ++ready; }
    void receiveBytes(veq::ByteView) override {}
    void receiveMessage(veq::ByteView) override {}
    // Counted rather than flagged, so that a second close notice would show up as 2.
    void transportClosed(VEQCloseReason) override { ++closed; }
    int ready = 0;
    int closed = 0;
};

struct Rig {
    Rig() : transport(std::make_shared<ScriptedTransport>(io)), sink(std::make_shared<Sink>()) {
        transport->start(sink);
    }
    // Declared first because the transport's socket is built on it; being destroyed last, it also
    // outlives that socket.
    boost::asio::io_context io;
    std::shared_ptr<ScriptedTransport> transport;
    std::shared_ptr<Sink> sink;
};

TEST(SocketTransportTest, OneWriteInFlightAndTheRestInOrder) {
    Rig rig;
    EXPECT_EQ(rig.sink->ready, 1);
    for (const char* line : {"a\n", "b\n", "c\n"})
        rig.transport->sendLine(line);
    EXPECT_EQ(rig.transport->started, std::vector<std::string>{"a\n"});
    rig.transport->completeWrite();
    // The first completion starts "b\n", the second "c\n", which is itself still in flight at the
    // check.
    rig.transport->completeWrite();
    EXPECT_EQ(rig.transport->started, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
}

TEST(SocketTransportTest, AFailedWriteEndsAllWriting) {
    Rig rig;
    LogCapture log;
    for (const char* line : {"a\n", "b\n"})
        rig.transport->sendLine(line);
    rig.transport->completeWrite(boost::asio::error::broken_pipe);
    rig.transport->sendLine("c\n");
    EXPECT_EQ(rig.transport->started, std::vector<std::string>{"a\n"}) << "nothing after the failed write";
    // The send after the failure must stay silent too: one log line covers the failed write and
    // everything refused after it.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("socket send 失败: "));
}

TEST(SocketTransportTest, APeerThatDoesNotReadIsClosedPastTheQueueCap) {
    Rig rig;
    LogCapture log;
    const std::string line(1024 * 1024, 'x');
    // Nothing completes, so every line counts as unsent, including the one in flight. The loop
    // stops when another whole line would pass the cap: with a cap of 4 MiB it would send four
    // lines, and the two bytes of "y\n" would then go over.
    for (std::size_t queued = 0; queued + line.size() <= VEQTransport::kMaxUnsentBytes; queued += line.size())
        rig.transport->sendLine(line);
    EXPECT_EQ(rig.sink->closed, 0);
    rig.transport->sendLine("y\n");
    EXPECT_EQ(rig.sink->closed, 1);
    EXPECT_TRUE(log.contains("对端不读取"));
    rig.transport->sendLine("z\n");
    // Only the first line ever started; the rest were still queued at the close, and "z\n" came
    // after it.
    EXPECT_EQ(rig.transport->started.size(), 1u);
}

TEST(SocketTransportTest, ALoweredQueueLimitClosesSooner) {
    Rig rig;
    LogCapture log;
    rig.transport->setSendQueueLimit(100);
    rig.transport->sendLine(std::string(60, 'a'));
    // 60 + 40 is exactly the limit of 100, which is still allowed; the single byte sent next makes
    // 101 and closes.
    rig.transport->sendLine(std::string(40, 'b'));
    EXPECT_EQ(rig.sink->closed, 0);
    rig.transport->sendLine("c");
    EXPECT_EQ(rig.sink->closed, 1);
    EXPECT_TRUE(log.contains("对端不读取，待发送数据超过 100 字节"));
}

// Each line, once written, goes to the sink that reuses it; a line whose write failed does not.
TEST(SocketTransportTest, WrittenLinesGoToTheirSink) {
    Rig rig;
    std::vector<std::string> written;
    rig.transport->setWrittenLineSink([&](std::string line) { written.push_back(std::move(line)); });
    rig.transport->sendLine("one\n");
    rig.transport->sendLine("two\n");
    rig.transport->completeWrite();
    EXPECT_EQ(written, std::vector<std::string>{"one\n"});
    // This fails "two\n", which the first completion had started.
    rig.transport->completeWrite(boost::asio::error::broken_pipe);
    EXPECT_EQ(written, std::vector<std::string>{"one\n"});
}

// A paused transport starts no read, so what the peer sends waits in the kernel; resuming starts
// the one read that was held back, and only that one.
TEST(SocketTransportTest, APauseHoldsTheNextReadUntilResumed) {
    Rig rig;
    EXPECT_EQ(rig.transport->reads, 1);
    rig.transport->resumeReading(); // nothing was held back
    EXPECT_EQ(rig.transport->reads, 1);
    rig.transport->pauseReading();
    // The read that ends during the pause would normally start the next one; that start is what
    // the resume below makes up for.
    rig.transport->completeRead();
    EXPECT_EQ(rig.transport->reads, 1);
    rig.transport->resumeReading();
    EXPECT_EQ(rig.transport->reads, 2);
    rig.transport->resumeReading();
    EXPECT_EQ(rig.transport->reads, 2);
}
TEST(SocketTransportTest, CloseCancelsTheWakeUp) {
    Rig rig;
    int woken = 0;
    rig.transport->wakeAfter(std::chrono::hours(1), [&] { ++woken; });
    rig.transport->close(VEQCloseReason::serverStopping);
    // With the timer cancelled, run() has no work and returns at once; a timer left pending would
    // hold it for an hour.
    rig.io.run();
    EXPECT_EQ(woken, 0);
    rig.transport->wakeAfter(SteadyClock::duration::zero(), [&] { ++woken; });
    // A run() that ran out of work leaves the io_context stopped. Without restart() the next run()
    // would return without running any handler, and the check below would pass whatever
    // wakeAfter() did.
    rig.io.restart();
    rig.io.run();
    EXPECT_EQ(woken, 0) << "a closed transport wakes nobody";
}

TEST(SocketTransportTest, AWakeUpReplacesTheEarlierOne) {
    Rig rig;
    std::vector<int> woken;
    rig.transport->wakeAfter(SteadyClock::duration::zero(), [&] { woken.push_back(1); });
    // Set before the io_context runs, so the first wake-up is already due but not yet delivered,
    // and must still be dropped.
    rig.transport->wakeAfter(SteadyClock::duration::zero(), [&] { woken.push_back(2); });
    rig.io.run();
    EXPECT_EQ(woken, std::vector<int>{2});
}

} // namespace
} // namespace veqtest
} // namespace veq
