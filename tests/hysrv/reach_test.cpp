#include "hysrv/reach.h"

#include <gtest/gtest.h>

namespace hysrv {
namespace {

TEST(ClassifyAddress, OnlyAddressesBeyondTheLocalNetworkAreGlobal) {
  struct Case {
    const char* address;
    addressScope scope;
  };
  const Case cases[] = {
      {"8.8.8.8", addressScope::kGlobal},
      {"100.64.0.1", addressScope::kGlobal},  // carrier NAT: the packet crossed the router
      {"192.0.2.10", addressScope::kGlobal},  // documentation ranges stand for the Internet
      {"2001:db8::1", addressScope::kGlobal},
      {"2409:8a00::1", addressScope::kGlobal},
      {"0.0.0.0", addressScope::kUnspecified},
      {"::", addressScope::kUnspecified},
      {"127.0.0.1", addressScope::kLoopback},
      {"127.255.0.9", addressScope::kLoopback},
      {"::1", addressScope::kLoopback},
      {"169.254.3.4", addressScope::kLinkLocal},
      {"fe80::1", addressScope::kLinkLocal},
      {"febf::1", addressScope::kLinkLocal},
      {"10.0.0.1", addressScope::kPrivate},
      {"172.16.0.1", addressScope::kPrivate},
      {"172.31.255.255", addressScope::kPrivate},
      {"172.32.0.1", addressScope::kGlobal},
      {"172.15.255.255", addressScope::kGlobal},
      {"192.168.1.1", addressScope::kPrivate},
      {"192.169.0.1", addressScope::kGlobal},
      {"fc00::1", addressScope::kUniqueLocal},
      {"fdab:cd::1", addressScope::kUniqueLocal},
      {"fe00::1", addressScope::kGlobal},
      {"::ffff:192.168.0.5", addressScope::kPrivate},
      {"::ffff:127.0.0.1", addressScope::kLoopback},
      {"::ffff:203.0.113.9", addressScope::kGlobal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_STREQ(scopeName(classifyAddress(asio::ip::make_address(c.address))), scopeName(c.scope));
  }
}

TEST(ReachCounter, CountsOnlyOutsidePeersAndHonoursAliases) {
  auto aliases = parseAddressAliases({"::1=2001:db8::7"});
  ASSERT_TRUE(aliases.ok());
  reachCounter reach(*aliases);
  const asio::ip::udp::endpoint v4Loop(asio::ip::make_address("127.0.0.1"), 5000);
  const asio::ip::udp::endpoint v6Loop(asio::ip::make_address("::1"), 5000);
  const asio::ip::udp::endpoint lan(asio::ip::make_address("192.168.1.20"), 5000);
  const asio::ip::udp::endpoint outside(asio::ip::make_address("2409:8a00::5"), 5000);

  reach.Datagram(v4Loop);
  reach.Datagram(lan);
  reach.Handshake(lan);
  auto none = reach.Snapshot();
  EXPECT_EQ(none.OutsideDatagrams, 0);
  EXPECT_EQ(none.OutsideHandshakes, 0);
  EXPECT_TRUE(base::IsZero(none.LastOutsideAt));
  EXPECT_EQ(
      none.ToJson().dump(),
      R"({"outsideDatagrams":0,"lastOutsideAt":"0001-01-01T00:00:00Z","outsideHandshakes":0})");

  const auto before = base::Now();
  reach.Datagram(outside);
  reach.Datagram(v6Loop);
  reach.Handshake(v6Loop);
  auto some = reach.Snapshot();
  EXPECT_EQ(some.OutsideDatagrams, 2);
  EXPECT_EQ(some.OutsideHandshakes, 1);
  EXPECT_GE(some.LastOutsideAt, before);
  EXPECT_LE(some.LastOutsideAt, base::Now());
}

TEST(ReachCounter, MalformedAliasesAreRefused) {
  for (const char* bad : {"::1", "::1=", "=2001:db8::1", "localhost=2001:db8::1", "::1=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseAddressAliases({bad}).ok());
  }
}

}  // namespace
}  // namespace hysrv
