#include "VEQTandrel/server/VEQWebSocketTransport.h"

#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/server/VEQSocketTransport.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace veq {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

static_assert(VEQWebSocketTransport::kMaxMessageBytes == 2 * VEQ::maxFrameBytes);

namespace {

class WebSocketTransport final : public VEQSocketTransport {
public:
    explicit WebSocketTransport(asio::ip::tcp::socket socket) : VEQSocketTransport(socket), ws_(std::move(socket)) {
        ws_.read_message_max(VEQWebSocketTransport::kMaxMessageBytes);
        ws_.auto_fragment(false);
        ws_.text(true);
    }

    VEQTransportKind kind() const override { return VEQTransportKind::webSocket; }

private:
    asio::ip::tcp::socket& socket() override { return ws_.next_layer(); }

    void open() override {
        ws_.async_accept([self = self<WebSocketTransport>()](const boost::system::error_code& ec) {
            if (self->isClosed()) return;
            if (ec) return self->failed(ec);
            self->opened();
        });
    }

    void readNext() override {
        ws_.async_read(
            readBuffer_, [self = self<WebSocketTransport>()](const boost::system::error_code& ec, std::size_t) {
                if (self->isClosed()) return;
                // The peer's close frame is an ordinary end, not a failure worth a log line.
                if (ec) return self->failed(ec == websocket::error::closed ? boost::system::error_code{} : ec);
                auto sink = self->sink();
                if (!sink) return self->closeNow();
                const auto data = self->readBuffer_.cdata();
                sink->receiveMessage(veq::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
                self->readBuffer_.clear();
                self->readNext();
            });
    }

    void startWrite(const std::string& line) override {
        ws_.async_write(asio::buffer(line), [self = self<WebSocketTransport>()](const boost::system::error_code& ec,
                                                                                std::size_t) { self->written(ec); });
    }

    const char* sendFailureText() const override { return "ws send 失败: "; }

    websocket::stream<asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer readBuffer_;
};

} // namespace

namespace VEQWebSocketTransport {

std::shared_ptr<VEQTransport> make(asio::ip::tcp::socket socket) {
    return std::make_shared<WebSocketTransport>(std::move(socket));
}

} // namespace VEQWebSocketTransport

} // namespace veq
