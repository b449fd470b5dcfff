/*
 * Runs what a line-carrying socket needs whatever its protocol: queueing writes, pausing reads,
 * waking and closing. start() calls open(), which comes back through opened() or failed(); later
 * completions return through written() and readMore(), which start the next operation. The state
 * has no lock and belongs to the io thread, so close() posts its work there. closed_ is never
 * reset, and it keeps late completions and further sends from starting new work.
 */
#include "VEQTandrel/server/VEQSocketTransport.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/server/TransportErrors.h"

#include <boost/asio/post.hpp>

#include <iterator>
#include <utility>

namespace veq {

namespace asio = boost::asio;

namespace {

constexpr const char* kIoThreadOnly = "VEQSocketTransport: io thread only";

// The peer may be gone before its address is read; the error code turns that into "?" instead of
// an exception.
std::string describePeer(const asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string("?") : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

} // namespace

VEQSocketTransport::VEQSocketTransport(asio::ip::tcp::socket& socket)
    : wakeTimer_(socket.get_executor()), peer_(describePeer(socket)) {
    // Each answer is one small line; waiting to coalesce it only adds latency.
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void VEQSocketTransport::start(std::weak_ptr<VEQTransportSink> sink) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    sink_ = std::move(sink);
    open();
}

void VEQSocketTransport::opened() {
    if (closed_) return;
    open_ = true;
    if (auto s = sink()) s->transportReady();
    if (!writes_.empty()) startWrite(writes_.front());
    readMore();
}

void VEQSocketTransport::readMore() {
    if (closed_) return;
    if (readPaused_) {
        // Remembers the held-back read for resumeReading(). While a read is still in flight this
        // stays false, so a quick pause and resume starts no second one.
        readDue_ = true;
        return;
    }
    readNext();
}

void VEQSocketTransport::pauseReading() {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    readPaused_ = true;
}

void VEQSocketTransport::resumeReading() {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    readPaused_ = false;
    if (std::exchange(readDue_, false)) readMore();
}

void VEQSocketTransport::sendLine(std::string line) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    if (closed_ || writeFailed_) return;
    queuedBytes_ += line.size();
    // The write in flight refers to the front string; a deque leaves its elements in place when
    // others are added at the end.
    writes_.push_back(std::move(line));
    // The line in flight counts too: with a limit of 100 and 60 bytes queued, 40 more pass and 41
    // close.
    if (queuedBytes_ > queueLimit_) {
        VEQDebug::log("对端不读取，待发送数据超过 " + std::to_string(queueLimit_) + " 字节，关闭连接");
        closeNow(VEQCloseReason::notReading);
        if (auto s = sink()) s->transportClosed(VEQCloseReason::notReading);
        return;
    }
    if (open_ && writes_.size() == 1) startWrite(writes_.front());
}

void VEQSocketTransport::written(const boost::system::error_code& ec) {
    if (closed_) {
        // The line kept for the write that has now ended goes too.
        writes_.clear();
        return;
    }
    if (ec) {
        // The stream is broken from here on: later lines would only arrive out of order, if at all.
        VEQDebug::log(sendFailureText() + ec.message());
        // Ends writing only: closed_ stays false and reading goes on.
        writeFailed_ = true;
        writes_.clear();
        queuedBytes_ = 0;
        return;
    }
    auto line = std::move(writes_.front());
    writes_.pop_front();
    queuedBytes_ -= line.size();
    if (!writes_.empty()) startWrite(writes_.front());
    if (writtenLines_) writtenLines_(std::move(line));
}

void VEQSocketTransport::setWrittenLineSink(std::function<void(std::string)> sink) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    writtenLines_ = std::move(sink);
}

void VEQSocketTransport::setSendQueueLimit(std::size_t bytes) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    queueLimit_ = bytes;
}

void VEQSocketTransport::wakeAfter(SteadyClock::duration delay, std::function<void()> wake) {
    VEQ_ASSERT_THREAD(ioThread_.onOwnerThread(), kIoThreadOnly);
    // After closing, this timer may be measuring the close grace, which a new expiry would cancel.
    if (closed_) return;
    wakeTimer_.expires_after(delay);
    wakeTimer_.async_wait([weak = weak_from_this(), wake = std::move(wake)](const boost::system::error_code& ec) {
        // A newer expiry ends a wait still pending with an error, and its wake-up is dropped here.
        if (ec || weak.expired()) return;
        wake();
    });
}

void VEQSocketTransport::failed(const boost::system::error_code& ec) {
    if (isUnexpectedTransportError(ec)) VEQDebug::log("连接失败: " + ec.message());
    closeNow(VEQCloseReason::peerLeft);
    if (auto s = sink()) s->transportClosed(VEQCloseReason::peerLeft);
}

void VEQSocketTransport::close(VEQCloseReason reason) {
    // The posted handler shares ownership, so the transport outlives the wait for the io thread.
    asio::post(wakeTimer_.get_executor(), [self = shared_from_this(), reason] { self->closeNow(reason); });
}

void VEQSocketTransport::closeNow(VEQCloseReason reason) {
    if (closed_) return;
    closed_ = true;
    // A write in flight reads its line until its completion: over WebSocket it goes on while the
    // close frame waits its turn, so that line stays until written() is called.
    const bool writing = open_ && !writeFailed_ && !writes_.empty();
    writes_.erase(writing ? std::next(writes_.begin()) : writes_.begin(), writes_.end());
    // A line kept above is no longer counted; written() returns on closed_ before it would
    // subtract it.
    queuedBytes_ = 0;
    // Must come before farewell(), which may set this timer again for the grace.
    wakeTimer_.cancel();
    farewell(reason);
}

void VEQSocketTransport::farewell(VEQCloseReason) { closeSocket(); }

void VEQSocketTransport::closeSocket() {
    // Ends a grace wait that would otherwise hold the transport until it expires.
    wakeTimer_.cancel();
    boost::system::error_code ignored;
    auto& s = socket();
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

void VEQSocketTransport::closeSocketAfterGrace() {
    wakeTimer_.expires_after(kCloseGrace);
    wakeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->closeSocket();
    });
}

} // namespace veq
