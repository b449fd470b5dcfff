#pragma once

// Plain loopback sockets for the tests that play hostile or careless peers: opened from a chosen
// 127.0.0.x address, written to, and watched for the server's close.

#include "support/TestPhone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

namespace veqtest {

// A TCP connection to the loopback port from `source` (any 127.0.0.x: the whole block is this
// host); -1 when it fails.
inline int rawConnectFrom(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// False when the socket fails (or its send time-out passes) before all is sent.
inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// True when the server closes the socket within the time (what it sends meanwhile is dropped).
inline bool closedByServer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

// Waits until `wanted` of the sockets have been closed by the server (or `timeout` passes); returns
// how many were.
inline int awaitClosed(const std::vector<int>& fds, int wanted,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<bool> closed(fds.size(), false);
    int count = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count < wanted && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polls;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!closed[i] && fds[i] >= 0) {
                polls.push_back({fds[i], POLLIN, 0});
                index.push_back(i);
            }
        // Fewer sockets left to watch than closes wanted: waiting longer cannot change the count.
        if (polls.size() < static_cast<std::size_t>(wanted - count)) break;
        if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
        for (std::size_t k = 0; k < polls.size(); ++k) {
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[256];
            const ssize_t n = ::recv(polls[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                closed[index[k]] = true;
                ++count;
            }
        }
    }
    return count;
}

} // namespace veqtest

} // namespace veq
