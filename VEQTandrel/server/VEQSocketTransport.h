#pragma once

#include "VEQTandrel/platform/ThreadAffinity.h"
#include "VEQTandrel/server/VEQTransport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace veq {

// What the TCP and WebSocket transports share: the write queue with its byte cap (one write in
// flight, a failed write ends all writing), the one close path, and the wake-up timer. A transport
// adds how it opens, reads and writes one line. It is made on the io thread, which the io-thread-only
// calls are checked against in debug builds.
class VEQSocketTransport : public VEQTransport, public std::enable_shared_from_this<VEQSocketTransport> {
public:
    // How long a peer that was sent a close frame has to answer it before the socket is closed anyway.
    static constexpr std::chrono::milliseconds kCloseGrace{1000};

    void start(std::weak_ptr<VEQTransportSink> sink) final;
    void sendLine(std::string line) final;
    void setSendQueueLimit(std::size_t bytes) final;
    void setWrittenLineSink(std::function<void(std::string)> sink) final;
    void pauseReading() final;
    void resumeReading() final;
    void wakeAfter(SteadyClock::duration delay, std::function<void()> wake) final;
    void close(VEQCloseReason reason) final;
    std::string peerDescription() const final { return peer_; }

protected:
    VEQSocketTransport(boost::asio::ip::tcp::socket& socket);

    // The socket below any protocol layer; shut down and closed by the close path.
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    // Prepares the stream (the WebSocket upgrade) and calls opened(), or failed().
    virtual void open() = 0;
    // Starts one read; its completion delivers to the sink and calls readMore(), or failed().
    virtual void readNext() = 0;
    // Starts writing `line`; its completion calls written().
    virtual void startWrite(const std::string& line) = 0;
    // The log line's start for a failed write.
    virtual const char* sendFailureText() const = 0;
    // Ends the stream once it is closed for `reason`; by default the socket is closed at once.
    virtual void farewell(VEQCloseReason reason);

    void opened();
    // Starts the next read unless reading is paused; then resumeReading() starts it.
    void readMore();
    void written(const boost::system::error_code& ec);
    // Ends the transport after a read or open error; logs the unexpected ones and tells the sink.
    void failed(const boost::system::error_code& ec);
    // Closes on the io thread (the farewell for `reason` first); the sink is not told.
    void closeNow(VEQCloseReason reason);
    // Shuts the socket down and closes it.
    void closeSocket();
    // Closes the socket after kCloseGrace unless it is closed before.
    void closeSocketAfterGrace();
    bool isOpen() const { return open_; }
    bool isClosed() const { return closed_; }
    std::shared_ptr<VEQTransportSink> sink() const { return sink_.lock(); }

    template <class Self> std::shared_ptr<Self> self() { return std::static_pointer_cast<Self>(shared_from_this()); }

private:
    const platform::ThreadAffinity ioThread_;
    std::weak_ptr<VEQTransportSink> sink_;
    boost::asio::steady_timer wakeTimer_;
    std::deque<std::string> writes_;
    std::function<void(std::string)> writtenLines_;
    std::size_t queuedBytes_ = 0;
    std::size_t queueLimit_ = kMaxUnsentBytes;
    bool open_ = false;
    bool readPaused_ = false;
    // A read is due but held back by the pause.
    bool readDue_ = false;
    bool writeFailed_ = false;
    bool closed_ = false;
    std::string peer_;
};

} // namespace veq
