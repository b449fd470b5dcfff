#pragma once

#include "VEQTandrel/server/VEQTransport.h"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <deque>
#include <memory>
#include <string>

namespace veq {

// The plain TCP transport: the stream is read in pieces of at most 65536 bytes and each line is
// written to it, one write in flight at a time.
class VEQTcpTransport final : public VEQTransport, public std::enable_shared_from_this<VEQTcpTransport> {
public:
    // Bytes queued for a peer that does not read; past this the connection is closed.
    static constexpr std::size_t kMaxQueuedSendBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kReadChunkBytes = 65536;

    explicit VEQTcpTransport(boost::asio::ip::tcp::socket socket);

    VEQTransportKind kind() const override { return VEQTransportKind::tcp; }
    void start(std::weak_ptr<VEQTransportSink> sink) override;
    void sendLine(std::string line) override;
    void close() override;
    std::string peerDescription() const override { return peer_; }

private:
    void doRead();
    void doWrite();
    void doClose();
    void failed();

    boost::asio::ip::tcp::socket socket_;
    std::weak_ptr<VEQTransportSink> sink_;
    // Left uninitialised: an idle connection should not pay for pages the kernel never wrote.
    std::array<std::uint8_t, kReadChunkBytes> readBuffer_;
    std::deque<std::string> writes_;
    std::size_t queuedBytes_ = 0;
    bool closed_ = false;
    std::string peer_;
};

} // namespace veq
