#include "VEQTandrel/server/VEQTcpTransport.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/server/TransportErrors.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace veq {

namespace asio = boost::asio;

VEQTcpTransport::VEQTcpTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    const auto endpoint = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("?") : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    // Each answer is one small line; waiting to coalesce it only adds latency.
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

void VEQTcpTransport::start(std::weak_ptr<VEQTransportSink> sink) {
    sink_ = std::move(sink);
    if (auto s = sink_.lock()) s->transportReady();
    doRead();
}

void VEQTcpTransport::doRead() {
    if (closed_) return;
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                if (self->closed_) return;
                                auto sink = self->sink_.lock();
                                if (!sink) return self->doClose();
                                if (n > 0) sink->receiveBytes(veq::ByteView(self->readBuffer_.data(), n));
                                if (ec) {
                                    if (isUnexpectedTransportError(ec)) VEQDebug::log("连接失败: " + ec.message());
                                    self->doClose();
                                    sink->transportClosed();
                                    return;
                                }
                                self->doRead();
                            });
}

void VEQTcpTransport::sendLine(std::string line) {
    if (closed_) return;
    queuedBytes_ += line.size();
    writes_.push_back(std::move(line));
    if (queuedBytes_ > kMaxQueuedSendBytes) {
        VEQDebug::log("对端不读取，待发送数据超过 " + std::to_string(kMaxQueuedSendBytes) + " 字节，关闭连接");
        return failed();
    }
    if (writes_.size() == 1) doWrite();
}

void VEQTcpTransport::doWrite() {
    asio::async_write(socket_, asio::buffer(writes_.front()),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) VEQDebug::log("socket send 失败: " + ec.message());
                          self->queuedBytes_ -= self->writes_.front().size();
                          self->writes_.pop_front();
                          if (!self->writes_.empty()) self->doWrite();
                      });
}

void VEQTcpTransport::failed() {
    doClose();
    if (auto sink = sink_.lock()) sink->transportClosed();
}

void VEQTcpTransport::close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->doClose(); });
}

void VEQTcpTransport::doClose() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

} // namespace veq
