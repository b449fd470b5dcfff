/*
 * Reduces a peer address to the text under which its host is counted, giving plain and mapped IPv4
 * the same key.
 */
#include "VEQTandrel/server/PeerHost.h"

#include <algorithm>

namespace veq {

namespace asio = boost::asio;

std::string peerHostKey(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Clears the low 64 bits, so addresses that differ only there share a key.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes, v6.scope_id()).to_string() + "/64";
}

} // namespace veq
