#pragma once

#include "VEQTandrel/server/VEQSocketTransport.h"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>

namespace veq {

// The plain TCP transport: the stream is read in pieces of at most 65536 bytes and each line is
// written to it as it is.
class VEQTcpTransport final : public VEQSocketTransport {
public:
    static constexpr std::size_t kReadChunkBytes = 65536;

    explicit VEQTcpTransport(boost::asio::ip::tcp::socket socket);

    VEQTransportKind kind() const override { return VEQTransportKind::tcp; }
    // A stream has no messages: the connection caps the bytes it holds.
    void setMessageLimit(std::size_t) override {}

private:
    boost::asio::ip::tcp::socket& socket() override { return socket_; }
    void open() override { opened(); }
    void readNext() override;
    void startWrite(const std::string& line) override;
    const char* sendFailureText() const override { return "socket send 失败: "; }

    boost::asio::ip::tcp::socket socket_;
    // Left uninitialised: an idle connection should not pay for pages the kernel never wrote.
    std::array<std::uint8_t, kReadChunkBytes> readBuffer_;
};

} // namespace veq
