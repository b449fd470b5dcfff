#include "VEQTandrel/server/VEQWebSocketTransport.h"

#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/server/TransportErrors.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <string>

namespace veq {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

static_assert(VEQWebSocketTransport::kMaxMessageBytes == 2 * VEQ::maxFrameBytes);

namespace {

class WebSocketTransport final : public VEQTransport, public std::enable_shared_from_this<WebSocketTransport> {
public:
    explicit WebSocketTransport(asio::ip::tcp::socket socket) : ws_(std::move(socket)) {
        boost::system::error_code ec;
        const auto endpoint = ws_.next_layer().remote_endpoint(ec);
        peer_ = ec ? std::string("?") : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
        ws_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
        ws_.read_message_max(VEQWebSocketTransport::kMaxMessageBytes);
        ws_.auto_fragment(false);
        ws_.text(true);
    }

    VEQTransportKind kind() const override { return VEQTransportKind::webSocket; }
    std::string peerDescription() const override { return peer_; }

    void start(std::weak_ptr<VEQTransportSink> sink) override {
        sink_ = std::move(sink);
        ws_.async_accept([self = shared_from_this()](const boost::system::error_code& ec) {
            if (self->closed_) return;
            if (ec) return self->failed(ec);
            self->open_ = true;
            if (auto s = self->sink_.lock()) s->transportReady();
            if (!self->writes_.empty()) self->doWrite();
            self->doRead();
        });
    }

    void sendLine(std::string line) override {
        if (closed_) return;
        queuedBytes_ += line.size();
        writes_.push_back(std::move(line));
        if (queuedBytes_ > VEQWebSocketTransport::kMaxQueuedSendBytes) {
            VEQDebug::log("对端不读取，待发送数据超过 " + std::to_string(VEQWebSocketTransport::kMaxQueuedSendBytes) +
                          " 字节，关闭连接");
            return failed({});
        }
        if (open_ && writes_.size() == 1) doWrite();
    }

    void close() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->doClose(); });
    }

private:
    void doRead() {
        ws_.async_read(readBuffer_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (self->closed_) return;
            if (ec) return self->failed(ec);
            auto sink = self->sink_.lock();
            if (!sink) return self->doClose();
            const auto data = self->readBuffer_.cdata();
            sink->receiveMessage(veq::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
            self->readBuffer_.clear();
            self->doRead();
        });
    }

    void doWrite() {
        ws_.async_write(asio::buffer(writes_.front()),
                        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            if (self->closed_) return;
                            if (ec) VEQDebug::log("ws send 失败: " + ec.message());
                            self->queuedBytes_ -= self->writes_.front().size();
                            self->writes_.pop_front();
                            if (!self->writes_.empty()) self->doWrite();
                        });
    }

    void failed(const boost::system::error_code& ec) {
        if (ec && ec != websocket::error::closed && isUnexpectedTransportError(ec))
            VEQDebug::log("连接失败: " + ec.message());
        doClose();
        if (auto sink = sink_.lock()) sink->transportClosed();
    }

    void doClose() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        auto& socket = ws_.next_layer();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    websocket::stream<asio::ip::tcp::socket> ws_;
    std::weak_ptr<VEQTransportSink> sink_;
    boost::beast::flat_buffer readBuffer_;
    std::deque<std::string> writes_;
    std::size_t queuedBytes_ = 0;
    bool open_ = false;
    bool closed_ = false;
    std::string peer_;
};

} // namespace

namespace VEQWebSocketTransport {

std::shared_ptr<VEQTransport> make(asio::ip::tcp::socket socket) {
    return std::make_shared<WebSocketTransport>(std::move(socket));
}

} // namespace VEQWebSocketTransport

} // namespace veq
