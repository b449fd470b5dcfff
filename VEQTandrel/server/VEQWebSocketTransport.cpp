#include "VEQTandrel/server/VEQWebSocketTransport.h"

#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/server/VEQSocketTransport.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>

namespace veq {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

static_assert(VEQWebSocketTransport::kMaxMessageBytes == 2 * VEQ::maxFrameBytes);

namespace {

// The close frame for each reason; none where no frame can or need be sent.
websocket::close_reason closeFrameFor(VEQCloseReason reason) {
    switch (reason) {
    case VEQCloseReason::handshakeFailed: return {websocket::close_code::policy_error, "handshake failed"};
    case VEQCloseReason::handshakeTimedOut: return {websocket::close_code::policy_error, "handshake timed out"};
    case VEQCloseReason::lineTooLong: return {websocket::close_code::too_big, "line too long"};
    case VEQCloseReason::makingRoom: return {websocket::close_code::try_again_later, "server full"};
    case VEQCloseReason::serverStopping: return {websocket::close_code::going_away, "server stopping"};
    case VEQCloseReason::peerLeft:
    case VEQCloseReason::notReading: break;
    }
    return {websocket::close_code::none};
}

class WebSocketTransport final : public VEQSocketTransport {
public:
    explicit WebSocketTransport(asio::ip::tcp::socket socket) : VEQSocketTransport(socket), ws_(std::move(socket)) {
        ws_.read_message_max(VEQWebSocketTransport::kMaxMessageBytes);
        ws_.auto_fragment(false);
        ws_.text(true);
        // The library would name itself and its version to anyone who asks; the protocol is all a
        // phone needs to see.
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(boost::beast::http::field::server, "VEQ/" + std::to_string(VEQ::version));
        }));
    }

    VEQTransportKind kind() const override { return VEQTransportKind::webSocket; }
    void setMessageLimit(std::size_t bytes) override {
        ws_.read_message_max(std::min(bytes, VEQWebSocketTransport::kMaxMessageBytes));
    }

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
                if (!sink) return self->closeNow(VEQCloseReason::peerLeft);
                const auto data = self->readBuffer_.cdata();
                sink->receiveMessage(veq::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
                self->readBuffer_.clear();
                // One large message should not pin its size for the rest of the connection.
                if (self->readBuffer_.capacity() > VEQWebSocketTransport::kKeptReadBufferBytes)
                    self->readBuffer_.shrink_to_fit();
                self->readMore();
            });
    }

    void startWrite(const std::string& line) override {
        ws_.async_write(asio::buffer(line), [self = self<WebSocketTransport>()](const boost::system::error_code& ec,
                                                                                std::size_t) { self->written(ec); });
    }

    const char* sendFailureText() const override { return "ws send 失败: "; }

    void farewell(VEQCloseReason reason) override {
        const auto frame = closeFrameFor(reason);
        if (!isOpen() || frame.code == websocket::close_code::none) return closeSocket();
        // The close frame goes out behind a write in flight; a peer that never answers it is cut off.
        ws_.async_close(frame,
                        [self = self<WebSocketTransport>()](const boost::system::error_code&) { self->closeSocket(); });
        closeSocketAfterGrace();
    }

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
