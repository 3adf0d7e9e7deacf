/*
 * Tests the server's hook objects: PasswordAuth's password check and session ids, and EventLogger
 * and TrafficLogger feeding LiveStats, the client-stats store and a log callback. It also tests
 * the masquerade handler's redirect or 404, and how ProtectedTargets parses entries and blocks
 * targets. Each test builds its own LiveStats and reads the counters after the calls. The fixture
 * gives event tests a store in a temporary directory, whose geo lookup returns an empty GeoInfo,
 * and a callback that collects log lines under a mutex.
 */
#include "hysrv/hooks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "hysrv/addr.h"
#include "support/temp_dir.h"

namespace hysrv {
namespace {

// Only the byte-for-byte password passes. One character short, a trailing space, a changed case,
// empty, one extra character and a changed first character all fail. An accept yields a
// 32-character id and a refusal an empty one.
TEST(PasswordAuth, AcceptsOnlyTheExactPasswordAndCounts) {
  struct Case {
    const char* offered;
    bool ok;
  };
  const Case cases[] = {
      {"s3cret-pw", true}, {"s3cret-p", false},   {"s3cret-pw ", false}, {"S3cret-pw", false},
      {"", false},         {"s3cret-pwx", false}, {"x3cret-pw", false},
  };
  auto stats = std::make_shared<LiveStats>();
  PasswordAuth auth("s3cret-pw", stats);
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    auto r = auth.Authenticate("[::1]:5555", c.offered, 0);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      ++accepted;
      EXPECT_EQ(r.id.size(), 32u);
    } else {
      EXPECT_EQ(r.id, "");
    }
  }
  // With one accepted case out of seven, totalAuthed must end at 1 and authFailed at 6.
  EXPECT_EQ(stats->totalAuthed.load(), accepted);
  EXPECT_EQ(stats->authFailed.load(), std::size(cases) - accepted);
  // A password check is not a connection.
  EXPECT_EQ(stats->totalConns.load(), 0);
  EXPECT_EQ(stats->connected.load(), 0);
}

// 2000 logins from the same client address must yield 2000 different 32-character lowercase hex
// ids, so the id cannot come from the address alone.
TEST(PasswordAuth, EverySessionGetsADistinctHexId) {
  auto stats = std::make_shared<LiveStats>();
  PasswordAuth auth("pw", stats);
  std::set<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    auto r = auth.Authenticate("127.0.0.1:4000", "pw", 0);  // same client every time
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.id.find_first_not_of("0123456789abcdef"), std::string::npos) << r.id;
    ASSERT_EQ(r.id.size(), 32u);
    ids.insert(r.id);
  }
  EXPECT_EQ(ids.size(), 2000u);
}

class EventHooksTest : public ::testing::Test {
 protected:
  // The geo lookup always returns an empty GeoInfo, so no session depends on location data. An
  // ASSERT failure here ends the test before its body runs.
  void SetUp() override {
    auto store = clientstats::New(
        dir.File("clients.json"),
        [](const base::Context&, const std::string&) { return clientstats::GeoInfo{}; }, nullptr);
    ASSERT_TRUE(store.ok()) << store.error().message();
    clients = *store;
  }
  void TearDown() override {
    // Only a store that opened is closed; the Close result is dropped.
    if (clients) (void)clients->Close();
  }

  EventFunc Capture() {
    // Appends under mu. Tests compare lines only after every logging call has returned.
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }

  testsupport::TempDir dir;
  std::shared_ptr<clientstats::Store> clients;
  std::shared_ptr<LiveStats> stats = std::make_shared<LiveStats>();
  std::mutex mu;
  std::vector<std::string> lines;
};

// Two clients connect and disconnect, one of them with traffic in both directions. The test checks
// the live counters, the log lines and the stored sessions.
TEST_F(EventHooksTest, ConnectTrafficDisconnectReachCountersStoreAndLog) {
  EventLogger events(stats, Capture(), clients);
  TrafficLogger traffic(clients);
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string other = "fedcba9876543210fedcba9876543210";

  events.Connect("[2001:db8::1]:5555", id, 12500000);
  events.Connect("192.0.2.7:6000", other, 0);
  EXPECT_EQ(stats->connected.load(), 2);
  EXPECT_EQ(stats->totalConns.load(), 2);

  // LogTraffic adds to the stored session: 100 up in the first report and 250 down in the second
  // give BytesUp 100 and BytesDown 250.
  EXPECT_TRUE(traffic.LogTraffic(id, 100, 0));
  EXPECT_TRUE(traffic.LogTraffic(id, 0, 250));

  // A nullopt error produces a disconnect line with no err= part. A base::Error appends its
  // message as err=.
  events.Disconnect("[2001:db8::1]:5555", id, std::nullopt);
  events.Disconnect("192.0.2.7:6000", other, base::Error("idle timeout"));
  EXPECT_EQ(stats->connected.load(), 0);
  // totalConns keeps the count of all connections ever made, while connected drops back to 0.
  EXPECT_EQ(stats->totalConns.load(), 2);
  // The byte counters belong to the outbound wrappers, not to reports.
  EXPECT_EQ(stats->bytesUp.load(), 0);

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "connect: [2001:db8::1]:5555 id=" + id + " tx=12500000",
                       "connect: 192.0.2.7:6000 id=" + other + " tx=0",
                       "disconnect: [2001:db8::1]:5555 id=" + id,
                       "disconnect: 192.0.2.7:6000 id=" + other + " err=idle timeout",
                   }));

  auto sessions = clients->Sessions(0);
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.ID);
    EXPECT_FALSE(base::IsZero(s.EndedAt));
    if (s.ID == id) {
      // The store keeps the bare IP: the brackets and the port of "[2001:db8::1]:5555" are
      // stripped.
      EXPECT_EQ(s.ClientIP, "2001:db8::1");
      EXPECT_EQ(s.BytesUp, 100);
      EXPECT_EQ(s.BytesDown, 250);
      EXPECT_EQ(s.DisconnErr, "");
    } else {
      EXPECT_EQ(s.ID, other);
      EXPECT_EQ(s.DisconnErr, "idle timeout");
    }
  }
}

// With a null callback and a null store, the loggers still update LiveStats and LogTraffic still
// reports true.
TEST(EventHooks, WorkWithoutStoreOrCallback) {
  auto stats = std::make_shared<LiveStats>();
  EventLogger events(stats, nullptr, nullptr);
  TrafficLogger traffic(nullptr);
  events.Connect("127.0.0.1:1", "a", 0);
  EXPECT_TRUE(traffic.LogTraffic("a", 1, 0));
  events.Disconnect("127.0.0.1:1", "a", base::Error("x"));
  EXPECT_EQ(stats->totalConns.load(), 1);
  EXPECT_EQ(stats->connected.load(), 0);
}

TEST(MasqHandler, RedirectsOrAnswers404) {
  struct Case {
    const char* masq;
    const char* path;
    int status;
    const char* location;  // nullptr: none
  };
  const Case cases[] = {
      {"", "/anything?q=1", 404, nullptr},
      {"https://example.com", "/a/b?x=1&y=2", 302, "https://example.com/a/b"},
      {"https://example.com", "/", 302, "https://example.com/"},
      {"https://example.com/", "/x", 302, "https://example.com//x"},
      {"https://example.com/base", "/x?", 302, "https://example.com/base/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.masq) + " " + c.path);
    auto handler = BuildMasqHandler(c.masq);
    hy2::HttpRequest req;
    req.method = "GET";
    req.path = c.path;
    req.authority = "example.org";
    auto resp = handler(req);
    EXPECT_EQ(resp.status, c.status);
    std::string location;
    bool hasLocation = false;
    // The location header is looked up by its lowercase name.
    for (const auto& [k, v] : resp.headers) {
      if (k == "location") {
        location = v;
        hasLocation = true;
      }
    }
    EXPECT_EQ(hasLocation, c.location != nullptr);
    if (c.location) {
      EXPECT_EQ(location, c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(resp.body, "404 page not found\n");
    }
  }
}

TEST(ProtectedTargets, RefusesProtectedPortsOnLocalAddressesOnly) {
  auto protect = ProtectedTargets::Parse({"127.0.0.1:8088", "[::1]:9090"});
  ASSERT_TRUE(protect.ok()) << protect.error().message();
  struct Case {
    const char* addr;
    std::uint16_t port;
    bool blocked;
  };
  const Case cases[] = {
      {"127.0.0.1", 8088, true},
      {"127.8.9.10", 8088, true},
      {"::1", 8088, true},
      {"0.0.0.0", 8088, true},
      {"::", 8088, true},
      {"::ffff:127.0.0.1", 8088, true},
      {"127.0.0.1", 9090, true},
      {"127.0.0.1", 8089, false},
      {"::1", 80, false},
      {"192.168.1.20", 8088, false},
      {"10.0.0.1", 9090, false},
      {"2001:db8::1", 8088, false},
      {"::ffff:192.0.2.1", 8088, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + ":" + std::to_string(c.port));
    EXPECT_EQ(protect->Blocks(asio::ip::make_address(c.addr), c.port), c.blocked);
  }
  // A default-constructed ProtectedTargets blocks nothing.
  EXPECT_FALSE(ProtectedTargets().Blocks(asio::ip::make_address("127.0.0.1"), 8088));
}

TEST(ProtectedTargets, RejectsUnusableEntries) {
  // A missing, empty, named or out-of-range port, an unclosed bracket and an unbracketed IPv6
  // address each make Parse fail.
  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:70000", "[::1:8088", "::1:8088"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ProtectedTargets::Parse({bad}).ok());
  }
}

}  // namespace
}  // namespace hysrv
