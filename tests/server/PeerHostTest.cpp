// The host a peer address counts as for the per-host caps and rates.

#include "VEQTandrel/server/PeerHost.h"

#include <gtest/gtest.h>

namespace veq {
namespace veqtest {
namespace {

struct HostCase {
    const char* address;
    const char* host;
};

const HostCase kHosts[] = {
    {"192.168.1.20", "192.168.1.20"},
    {"127.0.0.3", "127.0.0.3"},
    // An IPv4 peer on the dual-stack listener is the same host as over IPv4.
    {"::ffff:192.168.1.20", "192.168.1.20"},
    // Every address of a /64 is one host: its owner may pick any of them.
    {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
    {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
    {"2001:db8:1:2:8a2e:370:7334:1", "2001:db8:1:2::/64"},
    {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    {"::1", "::/64"},
    {"fe80::1c2b:3aff:fe4d:5e6f", "fe80::/64"},
};

TEST(PeerHostTest, IPv4AsItselfIPv6ByItsSlash64) {
    for (const auto& c : kHosts)
        EXPECT_EQ(peerHostKey(boost::asio::ip::make_address(c.address)), c.host) << c.address;
}

TEST(PeerHostTest, LinkLocalAddressesOfTwoLinksAreTwoHosts) {
    auto onFirst = boost::asio::ip::make_address_v6("fe80::1");
    onFirst.scope_id(1);
    auto onSecond = boost::asio::ip::make_address_v6("fe80::2");
    onSecond.scope_id(2);
    EXPECT_NE(peerHostKey(onFirst), peerHostKey(onSecond));
    auto sameLink = boost::asio::ip::make_address_v6("fe80::3");
    sameLink.scope_id(1);
    EXPECT_EQ(peerHostKey(onFirst), peerHostKey(sameLink));
}

} // namespace
} // namespace veqtest
} // namespace veq
