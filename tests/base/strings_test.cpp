#include "base/strings.h"

#include <gtest/gtest.h>

#include <chrono>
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
  base::Ticker ticker(10s, [&] { return now; });
  std::vector<std::chrono::seconds> waits;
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
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{10s, 7s, 0s, 5s}));

  // A stopped loop ends also when a tick is due.
  now += 30s;
  EXPECT_FALSE(ticker.Wait([](std::chrono::steady_clock::duration) { return false; }));
}

}  // namespace
