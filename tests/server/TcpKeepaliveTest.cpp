// Keepalive probes on an accepted socket, read back from the kernel.

#include "VEQTandrel/server/TcpKeepalive.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace veq {
namespace veqtest {
namespace {

namespace asio = boost::asio;

int intOption(asio::ip::tcp::socket& socket, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
}

// A phone that vanishes without closing is noticed in about a minute and a half.
TEST(TcpKeepaliveTest, AnAcceptedSocketProbesAfterAMinuteOfSilence) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();
    EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 0) << "off until enabled";

    EXPECT_FALSE(TcpKeepalive::enable(accepted));
    EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST(TcpKeepaliveTest, AClosedSocketReportsTheFailure) {
    asio::io_context io;
    asio::ip::tcp::socket closed(io);
    EXPECT_TRUE(TcpKeepalive::enable(closed));
}

} // namespace
} // namespace veqtest
} // namespace veq
