/*
 * Table-driven tests for the string helpers and for Ticker. They cover host:port splitting with
 * exact error messages, plain decimal and port parsing under three rules for zero, and ASCII-only
 * case helpers. Ticker runs on a fake clock and a recording sleep function, so every wait it asks
 * for can be compared exactly.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ticker.h"

namespace {

TEST(SplitHostPort, SplitsLikeGoAndNamesWhatIsWrong) {
  struct Case {
    std::string text, host, port, error;
  } cases[] = {
      {"127.0.0.1:8088", "127.0.0.1", "8088", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":36712", "", "36712", ""},
      {"[::]:36712", "::", "36712", ""},
      {"example.com:", "example.com", "", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]:8]0", "", "", "address [a]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base::SplitHostPort(c.text);
    // An empty expected error marks a success row. For failure rows only the message is compared
    // and host and port are not checked.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(SplitHostPortNeedingPort, RefusesAnEmptyPortAndPassesOtherErrorsOn) {
  auto both = base::SplitHostPortNeedingPort("[::1]:80");
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->host, "::1");
  EXPECT_EQ(both->port, "80");
  auto noHost = base::SplitHostPortNeedingPort(":80");
  ASSERT_TRUE(noHost.ok()) << noHost.error().message();
  EXPECT_EQ(noHost->host, "");
  // An empty port passes plain SplitHostPort but is refused here. The message is "address " +
  // "example.com:" + ": missing port in address", which is why two colons appear in a row.
  auto noPort = base::SplitHostPortNeedingPort("example.com:");
  ASSERT_FALSE(noPort.ok());
  EXPECT_EQ(noPort.error().message(), "address example.com:: missing port in address");
  // Errors from the underlying split come through with the same message.
  auto bad = base::SplitHostPortNeedingPort("::1:80");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "address ::1:80: too many colons in address");
}

TEST(ParseDecimal, TakesPlainDigitsThatFitOnly) {
  struct Case {
    const char* text;
    std::optional<unsigned> want;
  } cases[] = {
      {"0", 0u},          {"007", 7u}, {"70000", 70000u}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},    {"-1", {}},        {"+1", {}},
      {" 1", {}},         {"1 ", {}},  {"1.0", {}},       {"0x10", {}},
  };
  // 4294967295 is the largest unsigned 32-bit value and fits, while 4294967296 is one past it and
  // is refused. Signs, spaces, decimal points and hex prefixes are all refused too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::ParseDecimal(c.text), c.want);
  }
}

// Each caller keeps its own rule for 0; everything else is read alike.
TEST(ParsePort, ReadsOneWayAndTreatsZeroAsTheCallerSays) {
  using Port = std::optional<std::uint16_t>;
  struct Case {
    const char* text;
    // Each row gives the expected result under kRefused, kAllowed and kAllowedSigned in that
    // order. Only kAllowedSigned takes a leading minus, and only before zeros: "-0" and "-000"
    // read as 0, while "-1" fails under every rule.
    Port refused, allowed, allowedSigned;
  } cases[] = {
      {"8088", 8088, 8088, 8088},
      {"1", 1, 1, 1},
      {"65535", 65535, 65535, 65535},
      {"0080", 80, 80, 80},  // leading zeros are fine
      {"65536", {}, {}, {}},
      {"99999999999", {}, {}, {}},
      {"0", {}, 0, 0},
      {"000", {}, 0, 0},
      {"-0", {}, {}, 0},
      {"-000", {}, {}, 0},
      {"-1", {}, {}, {}},
      {"-", {}, {}, {}},
      {"-0x", {}, {}, {}},
      {"+80", {}, {}, {}},
      {"", {}, {}, {}},
      {" 80", {}, {}, {}},
      {"80 ", {}, {}, {}},
      {"8o", {}, {}, {}},
      {"http", {}, {}, {}},
  };
  // The same text goes through all three rules, so the rows pin down that only the handling of
  // zero differs between them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::ParsePort(c.text, base::PortZero::kRefused), c.refused);
    EXPECT_EQ(base::ParsePort(c.text, base::PortZero::kAllowed), c.allowed);
    EXPECT_EQ(base::ParsePort(c.text, base::PortZero::kAllowedSigned), c.allowedSigned);
  }
}

TEST(LowerFirst, LowersOnlyALeadingAsciiCapital) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Connection refused", "connection refused"},
      {"Z", "z"},
      {"already lower", "already lower"},
      {"", ""},
      {"[Bracket", "[Bracket"},          // 0x5B: 32 below '{', no letter
      {"\xC3\x84rger", "\xC3\x84rger"},  // Ä: not ASCII
      {"ECONNRESET", "eCONNRESET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only a first byte from 'A' to 'Z' changes, so "ECONNRESET" keeps the rest of its capitals.
    EXPECT_EQ(base::LowerFirst(c.text), c.want);
  }
}

TEST(EqualFoldAscii, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(base::EqualFoldAscii("Content-Type", "content-TYPE"));
  EXPECT_TRUE(base::EqualFoldAscii("", ""));
  EXPECT_FALSE(base::EqualFoldAscii("abc", "abcd"));
  EXPECT_FALSE(base::EqualFoldAscii("[", "{"));  // 0x5B and 0x7B differ by 32 but are no letters
  EXPECT_FALSE(base::EqualFoldAscii("\xC3\x84", "\xC3\xA4"));  // Ä and ä: not ASCII
}

// A clock that moves only when the loop sleeps or works.
TEST(Ticker, KeepsTheRhythmAndTakesOneMissedTickAtOnce) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The ticker reads time only through this lambda, so `now` moves only through the sleep callback
  // and the explicit advances below.
  base::Ticker ticker(10s, [&] { return now; });
  std::vector<std::chrono::seconds> waits;
  // Each requested wait is recorded in whole seconds and added to the fake clock. Returning true
  // keeps the loop running.
  auto sleep = [&](std::chrono::steady_clock::duration d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    now += d;
    return true;
  };
  ASSERT_TRUE(ticker.Wait(sleep));  // tick at 10 s
  now += 3s;                        // short work
  ASSERT_TRUE(ticker.Wait(sleep));  // tick at 20 s
  now += 25s;                       // work past the ticks at 30 s and 40 s
  ASSERT_TRUE(ticker.Wait(sleep));  // the missed tick, at once (45 s)
  ASSERT_TRUE(ticker.Wait(sleep));  // back on the rhythm: 50 s
  // Traced: 10 s to the first tick; after 3 s of work, 7 s to the tick at 20; at 45 s the ticks at
  // 30 and 40 are both past, yet only one is delivered, with a 0 s wait; then 5 s to the tick at
  // 50.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{10s, 7s, 0s, 5s}));

  // A stopped loop ends also when a tick is due.
  now += 30s;
  // The sleep reports a stopped loop, and Wait passes that on as false.
  EXPECT_FALSE(ticker.Wait([](std::chrono::steady_clock::duration) { return false; }));
}

}  // namespace
