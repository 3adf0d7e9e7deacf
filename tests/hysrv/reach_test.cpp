/*
 * Checks how peer addresses are sorted into scopes and how ReachCounter counts traffic from peers
 * outside the local network. ClassifyAddress is compared against a table that covers each scope,
 * both edges of the private ranges and IPv4-mapped IPv6 forms. ReachCounter is fed loopback, LAN
 * and outside endpoints. Its aliases come from ParseAddressAliases and make ::1 count as a global
 * address. Snapshot is read before and after the outside traffic, and malformed alias strings must
 * make parsing fail.
 */
#include "hysrv/reach.h"

#include <gtest/gtest.h>

namespace hysrv {
namespace {

// Names are compared through ScopeName so a mismatch prints readable scopes. 172.15/172.32 and
// 192.169 sit just outside the private blocks, and each ::ffff: address must take the scope of its
// embedded IPv4 address.
TEST(ClassifyAddress, OnlyAddressesBeyondTheLocalNetworkAreGlobal) {
  struct Case {
    const char* address;
    AddressScope scope;
  };
  const Case cases[] = {
      {"8.8.8.8", AddressScope::kGlobal},
      {"100.64.0.1", AddressScope::kGlobal},  // carrier NAT: the packet crossed the router
      {"192.0.2.10", AddressScope::kGlobal},  // documentation ranges stand for the Internet
      {"2001:db8::1", AddressScope::kGlobal},
      {"2409:8a00::1", AddressScope::kGlobal},
      {"0.0.0.0", AddressScope::kUnspecified},
      {"::", AddressScope::kUnspecified},
      {"127.0.0.1", AddressScope::kLoopback},
      {"127.255.0.9", AddressScope::kLoopback},
      {"::1", AddressScope::kLoopback},
      {"169.254.3.4", AddressScope::kLinkLocal},
      {"fe80::1", AddressScope::kLinkLocal},
      {"febf::1", AddressScope::kLinkLocal},
      {"10.0.0.1", AddressScope::kPrivate},
      {"172.16.0.1", AddressScope::kPrivate},
      {"172.31.255.255", AddressScope::kPrivate},
      {"172.32.0.1", AddressScope::kGlobal},
      {"172.15.255.255", AddressScope::kGlobal},
      {"192.168.1.1", AddressScope::kPrivate},
      {"192.169.0.1", AddressScope::kGlobal},
      {"fc00::1", AddressScope::kUniqueLocal},
      {"fdab:cd::1", AddressScope::kUniqueLocal},
      {"fe00::1", AddressScope::kGlobal},
      {"::ffff:192.168.0.5", AddressScope::kPrivate},
      {"::ffff:127.0.0.1", AddressScope::kLoopback},
      {"::ffff:203.0.113.9", AddressScope::kGlobal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_STREQ(ScopeName(ClassifyAddress(asio::ip::make_address(c.address))), ScopeName(c.scope));
  }
}

TEST(ReachCounter, CountsOnlyOutsidePeersAndHonoursAliases) {
  auto aliases = ParseAddressAliases({"::1=2001:db8::7"});
  ASSERT_TRUE(aliases.ok());
  ReachCounter reach(*aliases);
  const asio::ip::udp::endpoint v4Loop(asio::ip::make_address("127.0.0.1"), 5000);
  const asio::ip::udp::endpoint v6Loop(asio::ip::make_address("::1"), 5000);
  const asio::ip::udp::endpoint lan(asio::ip::make_address("192.168.1.20"), 5000);
  const asio::ip::udp::endpoint outside(asio::ip::make_address("2409:8a00::5"), 5000);

  reach.Datagram(v4Loop);
  reach.Datagram(lan);
  reach.Handshake(lan);
  auto none = reach.Snapshot();
  EXPECT_EQ(none.outsideDatagrams, 0);
  EXPECT_EQ(none.outsideHandshakes, 0);
  // With no outside traffic the timestamp stays zero, which the JSON shows as year 1 in UTC, and
  // the keys keep the order written here.
  EXPECT_TRUE(base::IsZero(none.lastOutsideAt));
  EXPECT_EQ(
      none.ToJson().dump(),
      R"({"outsideDatagrams":0,"lastOutsideAt":"0001-01-01T00:00:00Z","outsideHandshakes":0})");

  // Taken just before the first outside datagram, so lastOutsideAt must fall between this and the
  // Now at the end.
  const auto before = base::Now();
  reach.Datagram(outside);
  reach.Datagram(v6Loop);
  reach.Handshake(v6Loop);
  auto some = reach.Snapshot();
  // 2 = the outside peer plus the aliased ::1; the earlier loopback and LAN datagrams add nothing.
  EXPECT_EQ(some.outsideDatagrams, 2);
  EXPECT_EQ(some.outsideHandshakes, 1);
  EXPECT_GE(some.lastOutsideAt, before);
  EXPECT_LE(some.lastOutsideAt, base::Now());
}

TEST(ReachCounter, MalformedAliasesAreRefused) {
  // Each string misses one part: no "=", an empty right side, an empty left side, a name instead
  // of an address, or a right side that is not an address.
  for (const char* bad : {"::1", "::1=", "=2001:db8::1", "localhost=2001:db8::1", "::1=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseAddressAliases({bad}).ok());
  }
}

}  // namespace
}  // namespace hysrv
