/*
 * Tests how a public IPv6 address is detected. DetectViaHTTP asks local EchoServer instances in
 * the given URL order. DetectLocal filters whatever an injected InterfaceLister returns.
 * DetectPublicIPv6 tries the echo services first and falls back to the interfaces. The helpers
 * below build fake listers and options with short timeouts, so each case runs without the host's
 * real network setup, except the last test.
 */
#include "ddns/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "echo_server.h"

namespace ddns {
namespace {

using ddns::testing::ClosedUrl;
using ddns::testing::EchoServer;

// A bad text records a test failure but still yields a default IP, so the caller keeps running and
// reports its own mismatch too.
IP MustParse(const std::string& text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IP{});
}

// The lambda copies the texts, so the lister stays valid after ListOf returns. Every address gets
// the same netmask flag.
InterfaceLister ListOf(std::vector<std::string> texts, bool withMask = true) {
  return [texts, withMask]() -> base::Result<std::vector<InterfaceAddress>> {
    std::vector<InterfaceAddress> out;
    for (const auto& t : texts) out.push_back({MustParse(t), withMask});
    return out;
  };
}

// The default lister lists nothing, so any fallback to interfaces finds no address unless a test
// passes its own lister.
DetectOptions Options(std::vector<std::string> urls, InterfaceLister lister = ListOf({})) {
  DetectOptions o;
  o.echoUrls = std::move(urls);
  o.connectTimeout = std::chrono::seconds(2);
  o.headerTimeout = std::chrono::seconds(2);
  o.requestTimeout = std::chrono::seconds(3);
  o.listInterfaces = std::move(lister);
  return o;
}

TEST(DetectViaHTTP, TakesTheFirstUsableAnswerInOrder) {
  const std::string pad(70, ' ');
  struct Case {
    std::string name;
    std::string firstBody;
    int firstStatus;
    std::optional<std::string> want;  // canonical text; nullopt = none
    // secondAsked is true exactly when the first body was rejected, because the second server
    // always answers a usable address.
    bool secondAsked;
  } cases[] = {
      {"address with line break", "2001:db8::1\n", 200, "2001:db8::1", false},
      {"blanks and long form", " \t2001:0DB8:0:0::a\r\n", 200, "2001:db8::a", false},
      {"status is not looked at", "2001:db8::5", 500, "2001:db8::5", false},
      {"IPv4 answer skipped", "203.0.113.7\n", 200, "2001:db8::2", true},
      {"IPv4-mapped answer skipped", "::ffff:203.0.113.7", 200, "2001:db8::2", true},
      {"error page skipped", "<html><body>Bad Gateway</body></html>", 502, "2001:db8::2", true},
      {"empty body skipped", "", 200, "2001:db8::2", true},
      {"cut at 64 bytes, address fits", "2001:db8::7" + pad, 200, "2001:db8::7", false},
      {"cut at 64 bytes inside the address", std::string(60, ' ') + "2001:db8::7", 200,
       "2001:db8::2", true},
      {"more than 64 bytes of text", "2001:db8::7" + std::string(60, 'x'), 200, "2001:db8::2",
       true},
  };
  // Fresh servers per case keep each hits() count to that case alone. For the 64-byte cases, the
  // address plus 70 blanks is 81 bytes and trims to the address. 60 blanks plus the address is 71
  // bytes, and cutting at 64 leaves only "2001", so the second server is asked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer first, second;
    first.Answer(c.firstBody, c.firstStatus);
    second.Answer("2001:db8::2\n");
    auto ip = DetectViaHTTP(base::Context::Background(), Options({first.url(), second.url()}));
    // Checking presence first keeps the dereference below from touching an empty optional.
    ASSERT_EQ(ip.has_value(), c.want.has_value());
    if (ip) {
      EXPECT_EQ(FormatIP(*ip), *c.want);
    }
    EXPECT_EQ(first.hits(), 1);
    EXPECT_EQ(second.hits(), c.secondAsked ? 1 : 0);
  }
}

TEST(DetectViaHTTP, NoneWhenEveryServiceFails) {
  // ClosedUrl fails first; the IPv4-only answer is then rejected, so no service yields an address
  // even though both were tried.
  EchoServer ipv4Only;
  ipv4Only.Answer("203.0.113.9");
  auto ip = DetectViaHTTP(base::Context::Background(), Options({ClosedUrl(), ipv4Only.url()}));
  EXPECT_FALSE(ip.has_value());
  EXPECT_EQ(ipv4Only.hits(), 1);
}

TEST(DetectViaHTTP, DialsIPv6Only) {
  // A service reachable over IPv4 alone must not be used, even when it would
  // answer a fine IPv6 address.
  EchoServer overIPv4("127.0.0.1");
  // Zero hits shows this server was never dialed, not merely that its answer was refused.
  overIPv4.Answer("2001:db8::4");
  EchoServer overIPv6;
  overIPv6.Answer("2001:db8::6");
  auto ip = DetectViaHTTP(base::Context::Background(), Options({overIPv4.url(), overIPv6.url()}));
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(FormatIP(*ip), "2001:db8::6");
  EXPECT_EQ(overIPv4.hits(), 0);
}

TEST(DetectViaHTTP, GivesUpOnASlowServiceAndAsksTheNext) {
  EchoServer slow, fast;
  base::Context release = base::Context::Background().WithCancel();
  // The handler blocks on a cancellable context, so the Cancel after detection wakes it and the
  // server can shut down without a 10-second wait.
  slow.OnRequest([release] { release.Sleep(std::chrono::seconds(10)); });
  fast.Answer("2001:db8::f");
  auto options = Options({slow.url(), fast.url()});
  // 200 ms is well under the handler's sleep, so the slow service times out and the next one is
  // asked.
  options.headerTimeout = std::chrono::milliseconds(200);
  auto ip = DetectViaHTTP(base::Context::Background(), options);
  release.Cancel();
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(FormatIP(*ip), "2001:db8::f");
}

TEST(DetectLocal, SkipsEverythingThatIsNotPublicIPv6) {
  const std::string good = "2409:8a00:1:2::10";
  struct Case {
    const char* name;
    std::string skipped;
  } cases[] = {
      {"IPv4", "192.0.2.10"},
      {"IPv4-mapped", "::ffff:192.0.2.10"},
      {"unspecified", "::"},
      {"loopback", "::1"},
      {"multicast", "ff02::1"},
      {"link-local", "fe80::1"},
      {"link-local upper end", "febf::1"},
      {"unique-local fd", "fd12:3456::1"},
      {"unique-local fc", "fc00::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The skipped address comes before the good one, so getting the good one proves the first was
    // passed over rather than never reached.
    auto ip = DetectLocal(ListOf({c.skipped, good}));
    ASSERT_TRUE(ip.ok()) << ip.error().message();
    EXPECT_EQ(FormatIP(*ip), good);
  }

  // An address listed without a network mask is not taken either.
  auto lister = [&]() -> base::Result<std::vector<InterfaceAddress>> {
    return std::vector<InterfaceAddress>{{MustParse("2001:db8::99"), false},
                                         {MustParse(good), true}};
  };
  auto ip = DetectLocal(lister);
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(FormatIP(*ip), good);
}

TEST(DetectLocal, TakesOtherIPv6RangesAndKeepsTheSystemOrder) {
  // 6to4, Teredo, NAT64, site-local and documentation prefixes are all accepted. Each sits after a
  // link-local and before another public address, so the result also shows list order is kept.
  for (const char* kept :
       {"2002:c000:204::1", "2001:0:4136:e378::1", "64:ff9b::c000:201", "fec0::1", "2001:db8::1"}) {
    auto ip = DetectLocal(ListOf({"fe80::1", kept, "2409:8a00::1"}));
    ASSERT_TRUE(ip.ok()) << kept;
    EXPECT_EQ(FormatIP(*ip), FormatIP(MustParse(kept)));
  }
  // A temporary address listed before the stable one is the answer.
  auto ip = DetectLocal(ListOf({"2409:8a00::7c1e:93ff:fe55:1", "2409:8a00::1"}));
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(FormatIP(*ip), "2409:8a00::7c1e:93ff:fe55:1");
}

TEST(DetectLocal, ReportsFailures) {
  auto none = DetectLocal(ListOf({"127.0.0.1", "::1", "fe80::1", "fd00::2"}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no public IPv6 found on local interfaces");

  auto failing = []() -> base::Result<std::vector<InterfaceAddress>> {
    return base::Error("netlink: permission denied");
  };
  auto broken = DetectLocal(failing);
  ASSERT_FALSE(broken.ok());
  // The lister's error comes back with an "interface addrs: " prefix.
  EXPECT_EQ(broken.error().message(), "interface addrs: netlink: permission denied");
}

TEST(DetectPublicIPv6, PrefersTheEchoServicesAndFallsBackToInterfaces) {
  EchoServer echo;
  echo.Answer("2001:db8::e");
  auto lister = ListOf({"2409:8a00::1"});
  auto fromEcho = DetectPublicIPv6(base::Context::Background(), Options({echo.url()}, lister));
  ASSERT_TRUE(fromEcho.ok());
  EXPECT_EQ(FormatIP(*fromEcho), "2001:db8::e");

  // Answering IPv4 makes the echo path fail, so the result must come from the lister.
  echo.Answer("203.0.113.1");
  auto fromLocal = DetectPublicIPv6(base::Context::Background(), Options({echo.url()}, lister));
  ASSERT_TRUE(fromLocal.ok());
  EXPECT_EQ(FormatIP(*fromLocal), "2409:8a00::1");

  auto nothing = DetectPublicIPv6(base::Context::Background(),
                                  Options({echo.url()}, ListOf({"fe80::1", "fd00::1"})));
  ASSERT_FALSE(nothing.ok());
  // When both paths fail, the interface error is the one reported.
  EXPECT_EQ(nothing.error().message(), "no public IPv6 found on local interfaces");
}

TEST(DetectPublicIPv6, CancelledContextSkipsTheServicesButNotTheInterfaces) {
  EchoServer echo;
  auto ctx = base::Context::Background().WithCancel();
  // The context is cancelled before the call; zero hits shows no service was contacted, while the
  // lister still supplies the answer.
  ctx.Cancel();
  auto ip = DetectPublicIPv6(ctx, Options({echo.url(), echo.url()}, ListOf({"2409:8a00::3"})));
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(FormatIP(*ip), "2409:8a00::3");
  EXPECT_EQ(echo.hits(), 0);
}

TEST(SystemInterfaceAddresses, ListsTheLoopbackInterface) {
  auto list = SystemInterfaceAddresses();
  ASSERT_TRUE(list.ok()) << list.error().message();
  IP loopback4 = MustParse("127.0.0.1");
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const InterfaceAddress& a) {
    return a.ip == loopback4 && a.hasNetmask;
  }));
}

}  // namespace
}  // namespace ddns
