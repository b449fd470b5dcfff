// Keepalive probes on an accepted socket, read back from the kernel.

#include "VEQTandrel/server/TcpKeepalive.h"

#include "ServerHarness.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>

namespace veq {
namespace veqtest {
namespace {

namespace asio = boost::asio;

std::optional<std::uint16_t> portOf(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, raw, &size) : ::getsockname(fd, raw, &size)) != 0) return std::nullopt;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return std::nullopt;
}

// The server's end of connections on `port`: this process's connected sockets bound to it.
std::vector<int> acceptedSocketsOn(std::uint16_t port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        // Anything but a socket has no address.
        if (portOf(fd, false) == port && portOf(fd, true)) found.push_back(fd);
    }
    return found;
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

int intOption(asio::ip::tcp::socket& socket, int level, int name) {
    return intOption(socket.native_handle(), level, name);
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

// Both listeners turn the probes on for what they accept, over TCP and WebSocket alike. Both phones
// stay connected while this process's descriptors are read, so that none closes meanwhile.
TEST(TcpKeepaliveTest, TheServerProbesEveryConnectionItAccepts) {
    ServerHarness harness;
    const auto tcpPhone = harness.connectedPhone("PHONE-TCP");
    const auto webSocketPhone = harness.connectedPhone("PHONE-WS", true);
    for (const auto port : {harness.server->boundPort(), harness.server->boundWsPort()}) {
        SCOPED_TRACE(port == harness.server->boundPort() ? "TCP" : "WebSocket");
        const auto accepted = acceptedSocketsOn(port);
        ASSERT_EQ(accepted.size(), 1U);
        EXPECT_EQ(intOption(accepted[0], SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(accepted[0], IPPROTO_TCP, TCP_KEEPIDLE), TcpKeepalive::kIdle.count());
    }
}

} // namespace
} // namespace veqtest
} // namespace veq
