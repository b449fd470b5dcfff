#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

namespace veq {

// The host a peer address stands for, as the per-host connection caps and rates count it: an IPv4
// address as itself, also when it reaches the dual-stack listener mapped into IPv6, and an IPv6
// address by its /64 prefix ("2001:db8:1:2::/64"), since one host on a LAN may take any address of
// its /64 at will. A scoped address keeps its scope: fe80::/64 on two links are two networks.
std::string peerHostKey(const boost::asio::ip::address& address);

} // namespace veq
