/*
 * Moves raw bytes between a TCP socket and the shared transport logic. The next read is requested
 * only after receiveBytes() has returned, so one buffer serves them all. Each handler shares
 * ownership, keeping socket and buffer alive until it has run.
 */
#include "VEQTandrel/server/VEQTcpTransport.h"

#include <boost/asio/write.hpp>

namespace veq {

namespace asio = boost::asio;

// The base is initialised first, so it reads the peer address and executor before the socket is
// moved away.
VEQTcpTransport::VEQTcpTransport(asio::ip::tcp::socket socket)
    : VEQSocketTransport(socket), socket_(std::move(socket)) {}

void VEQTcpTransport::readNext() {
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = self<VEQTcpTransport>()](const boost::system::error_code& ec, std::size_t n) {
                                if (self->isClosed()) return;
                                auto sink = self->sink();
                                if (!sink) return self->closeNow(VEQCloseReason::peerLeft);
                                // Bytes that arrive with the end of the stream are still handled.
                                if (n > 0) sink->receiveBytes(veq::ByteView(self->readBuffer_.data(), n));
                                // The sink may have closed the transport while handling the bytes.
                                if (self->isClosed()) return;
                                if (ec) return self->failed(ec);
                                self->readMore();
                            });
}

// Completes once for the whole line or on an error; the bytes are not copied, so `line` must stay
// in place until written().
void VEQTcpTransport::startWrite(const std::string& line) {
    asio::async_write(
        socket_, asio::buffer(line),
        [self = self<VEQTcpTransport>()](const boost::system::error_code& ec, std::size_t) { self->written(ec); });
}

} // namespace veq
