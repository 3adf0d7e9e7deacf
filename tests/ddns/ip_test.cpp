#include "ddns/ip.h"

#include <gtest/gtest.h>

namespace ddns {
namespace {

TEST(ParseIP, AcceptsIPv4AndIPv6TextForms) {
  struct Case {
    const char* text;
    const char* canonical;
    bool v4;
  } cases[] = {
      {"2001:db8::1", "2001:db8::1", false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6::8", "1:2:3:4:5:6:0:8", false},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", false},
      {"::ffff:203.0.113.7", "203.0.113.7", true},
      {"0:0:0:0:0:ffff:cb00:7107", "203.0.113.7", true},
      {"203.0.113.7", "203.0.113.7", true},
      {"0.0.0.0", "0.0.0.0", true},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(FormatIP(*ip), c.canonical) << c.text;
    EXPECT_EQ(IsIPv4(*ip), c.v4) << c.text;
  }
}

TEST(ParseIP, RefusesMalformedTexts) {
  for (const char* bad : {"",
                          " ::1",
                          "::1 ",
                          "[::1]",
                          "fe80::1%eth0",
                          "2001:db8::/64",
                          "1:2:3:4:5:6:7:8:9",
                          "1:2:3:4:5:6:7::8:9",
                          "1:2:3:4:5:6:7:8::",
                          "1::2::3",
                          ":1",
                          "1:",
                          ":::",
                          "12345::",
                          "g::1",
                          "1.2.3",
                          "1.2.3.4.5",
                          "01.2.3.4",
                          "256.1.1.1",
                          "1.2.3.4:",
                          "::1.2.3",
                          "1:2:3:4:5:6:7:1.2.3.4",
                          "2001:db8::1\n",
                          "localhost"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(FormatIP, FollowsRfc5952) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // A single zero group stays; only runs of two or more are shortened.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // The longest run wins, and the first of two equal runs.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"FE80::ABCD:00EF", "fe80::abcd:ef"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      // The deprecated IPv4-compatible form is plain IPv6 text.
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(FormatIP(*ip), c.canonical) << c.text;
  }
}

}  // namespace
}  // namespace ddns
