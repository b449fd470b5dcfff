#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

namespace veq {

// Keepalive probes on an accepted connection, so that a phone that vanishes without closing (its
// Wi-Fi off, out of range) is noticed by the kernel and its connection released: after kIdle of
// silence a probe every kInterval, and the connection fails after kProbes unanswered ones, about
// 90 seconds in all.
namespace TcpKeepalive {

inline constexpr std::chrono::seconds kIdle{60};
inline constexpr std::chrono::seconds kInterval{10};
inline constexpr int kProbes = 3;

// Turns the probes on for `socket`; the first option that cannot be set is reported.
boost::system::error_code enable(boost::asio::ip::tcp::socket& socket);

} // namespace TcpKeepalive

} // namespace veq
