#include "clientstats/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "clientstats/test_util.h"
#include "support/env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace clientstats {
namespace {

using testing::Eventually;
using testing::ManualClock;
using testing::MustOpen;
using testsupport::Exists;
using testsupport::ReadText;
using testsupport::WriteText;

// A lookup answering from a table, counting calls per address.
class FakeLookup {
 public:
  void Answer(const std::string& address, GeoInfo geo) {
    std::lock_guard lock(mu_);
    answers_[address] = std::move(geo);
  }
  int Calls(const std::string& address) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(address);
    return it == calls_.end() ? 0 : it->second;
  }
  GeoLookupFunc Func() {
    return [this](const base::Context&, const std::string& address) {
      std::lock_guard lock(mu_);
      ++calls_[address];
      auto it = answers_.find(address);
      return it == answers_.end() ? GeoInfo{} : it->second;
    };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, GeoInfo> answers_;
  std::map<std::string, int> calls_;
};

class StoreTest : public ::testing::Test {
 protected:
  // A folder that does not exist yet: the first write must create it.
  std::string Path() const { return dir_.path() + "/data/clients.json"; }
  void WriteFile(const std::string& text) {
    testsupport::MakeDirs(dir_.path() + "/data");
    WriteText(Path(), text);
  }
  Options Opts() {
    Options o;
    o.now = clock_.Func();
    return o;
  }
  std::string Time(long long seconds) const { return base::FormatRfc3339(clock_.At(seconds)); }

  testsupport::TempDir dir_;
  ManualClock clock_;
};

// ---- the file -------------------------------------------------------------

TEST_F(StoreTest, WritesCompactFileAndReloadEndsOpenSessionsAsServerRestart) {
  // Golden bytes need a fixed zone; no store thread runs yet.
  testsupport::SetTimeZone("UTC");
  FakeLookup geo;
  geo.Answer("203.0.113.5", {"Japan", "", "Tokyo", "<ISP & Co>"});
  geo.Answer("2001:db8::7", {"Brazil", "Sao Paulo", "", ""});
  {
    auto store = MustOpen(Path(), geo.Func(), Opts());
    ASSERT_TRUE(store);
    store->RecordConnect("s1", "203.0.113.5:40000");
    ASSERT_TRUE(Eventually([&] { return store->Sessions(0)[0].Geo.HasCountry(); }));
    clock_.Set(1);
    // Cached after the first address, so the file's key order cannot come
    // from insertion order.
    store->RecordConnect("s2", "[2001:db8::7]:443");
    ASSERT_TRUE(Eventually([&] { return store->Sessions(1)[0].Geo.HasCountry(); }));
    clock_.Set(2);
    store->RecordConnect("s3", "198.51.100.9");
    store->RecordTraffic("s1", 100, 200);
    store->RecordTraffic("s1", 1, 2);
    store->RecordRefused("s1");
    store->RecordRefused("s1");
    clock_.Set(3);
    store->RecordDisconnect("s1", "");
    clock_.Set(4);
    store->RecordDisconnect("s2", "read: connection reset");
    ASSERT_TRUE(Eventually([&] { return geo.Calls("198.51.100.9") == 1; }));
    ASSERT_TRUE(store->Close().ok());
  }
  const std::string golden =
      R"({"sessions":[)"
      R"({"id":"s1","clientIP":"203.0.113.5","clientPort":40000,"startedAt":"2026-01-02T03:04:05Z",)"
      R"("endedAt":"2026-01-02T03:04:08Z","bytesUp":101,"bytesDown":202,"refused":2,)"
      R"("geo":{"country":"Japan","city":"Tokyo","isp":"\u003cISP \u0026 Co\u003e"}},)"
      R"({"id":"s2","clientIP":"2001:db8::7","clientPort":443,"startedAt":"2026-01-02T03:04:06Z",)"
      R"("endedAt":"2026-01-02T03:04:09Z","bytesUp":0,"bytesDown":0,"refused":0,)"
      R"("geo":{"country":"Brazil","region":"Sao Paulo"},"disconnErr":"read: connection reset"},)"
      R"({"id":"s3","clientIP":"198.51.100.9","startedAt":"2026-01-02T03:04:07Z",)"
      R"("bytesUp":0,"bytesDown":0,"refused":0,"geo":{}}],)"
      R"("geoCache":{"2001:db8::7":{"country":"Brazil","region":"Sao Paulo"},)"
      R"("203.0.113.5":{"country":"Japan","city":"Tokyo","isp":"\u003cISP \u0026 Co\u003e"}}})";
  EXPECT_EQ(ReadText(Path()), golden);
#ifndef _WIN32  // Windows keeps access in ACLs, not in mode bits.
  EXPECT_TRUE(testsupport::HasMode(Path(), 0600));
  EXPECT_TRUE(testsupport::HasMode(dir_.path() + "/data", 0700));
#endif
  EXPECT_FALSE(Exists(Path() + ".tmp"));

  clock_.Set(100);
  auto store = MustOpen(Path(), geo.Func(), Opts());
  ASSERT_TRUE(store);
  auto sessions = store->Sessions(0);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].ID, "s3");
  EXPECT_EQ(sessions[0].EndedAt, clock_.At(100));
  EXPECT_EQ(sessions[0].DisconnErr, "server restart");
  EXPECT_EQ(sessions[1].DisconnErr, "read: connection reset");
  EXPECT_EQ(sessions[1].EndedAt, clock_.At(4));
  EXPECT_EQ(sessions[2].Geo, (GeoInfo{"Japan", "", "Tokyo", "<ISP & Co>"}));
  EXPECT_EQ(sessions[2].Refused, 2);
  for (const auto& a : store->Aggregates()) EXPECT_FALSE(a.Online) << a.ClientIP;
  // Reports for a session that was open before the restart go nowhere.
  store->RecordTraffic("s3", 5, 5);
  store->RecordRefused("s3");
  EXPECT_EQ(store->Sessions(1)[0].BytesUp, 0);
  EXPECT_EQ(store->Sessions(1)[0].Refused, 0);

  // The restart marks alone do not cause a write...
  ASSERT_TRUE(store->Close().ok());
  EXPECT_EQ(ReadText(Path()), golden);
  // ...but go out with the next change; cached addresses start no lookup.
  clock_.Set(101);
  store->RecordConnect("s4", "203.0.113.5:1");
  EXPECT_EQ(store->Sessions(1)[0].Geo.City, "Tokyo");
  ASSERT_TRUE(store->Close().ok());
  EXPECT_EQ(geo.Calls("203.0.113.5"), 1);
  std::string after = ReadText(Path());
  EXPECT_NE(after.find(R"("endedAt":"2026-01-02T03:05:45Z","bytesUp":0,"bytesDown":0,"refused":0,)"
                       R"("geo":{},)"
                       R"("disconnErr":"server restart"})"),
            std::string::npos)
      << after;
  testsupport::SetTimeZone(nullptr);
}

TEST_F(StoreTest, DamagedFileIsMovedAsideAndStoreStartsEmpty) {
  const std::string cases[] = {
      "",
      "not json",
      R"({"sessions":[{"id":"a","clientIP":"1.2.3.4")",  // truncated
      R"([])",
      R"({"sessions":{}})",
      R"({"sessions":[5]})",
      R"({"sessions":[{"id":7}]})",
      R"({"sessions":[{"bytesUp":"12"}]})",
      R"({"sessions":[{"refused":true}]})",
      R"({"sessions":[{"clientPort":1.5}]})",
      R"({"sessions":[{"startedAt":"yesterday"}]})",
      R"({"sessions":[{"geo":"Japan"}]})",
      R"({"sessions":[],"geoCache":[]})",
      R"({"sessions":[],"geoCache":{"1.2.3.4":{"country":1}}})",
      R"({"sessions":[]} trailing)",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    WriteText(Path() + ".bad", "older damage");
    WriteFile(content);
    auto store = MustOpen(Path());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->Sessions(0).empty());
    EXPECT_FALSE(Exists(Path()));
    EXPECT_EQ(ReadText(Path() + ".bad"), content);
    // Nothing changed, so nothing is written; the next change makes a fresh file.
    ASSERT_TRUE(store->Close().ok());
    EXPECT_FALSE(Exists(Path()));
    store->RecordConnect("x", "1.2.3.4:5");
    ASSERT_TRUE(store->Close().ok());
    EXPECT_EQ(MustOpen(Path())->Sessions(0).size(), 1u);
  }
}

TEST_F(StoreTest, LoadSkipsNullsAndReadsKeysWithoutRegardToCase) {
  WriteFile(
      R"({"Sessions":[null,{"ID":"a","clientip":"1.2.3.4","startedAt":")" + Time(0) +
      R"(","endedAt":")" + Time(5) + R"(","bytesUp":3,"extra":true},null],)" +
      R"("geoCache":{"1.2.3.4":{"country":"Chile"},"5.6.7.8":null,"9.9.9.9":{"region":"R"}}})");
  FakeLookup geo;
  auto store = MustOpen(Path(), geo.Func(), Opts());
  ASSERT_TRUE(store);
  EXPECT_FALSE(Exists(Path() + ".bad"));
  auto sessions = store->Sessions(0);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ID, "a");
  EXPECT_EQ(sessions[0].BytesUp, 3);
  EXPECT_EQ(sessions[0].Refused, 0);  // written before refusals were counted
  EXPECT_EQ(sessions[0].EndedAt, clock_.At(5));
  EXPECT_TRUE(sessions[0].DisconnErr.empty());

  // A null or region-only cache entry is no answer: those addresses are
  // looked up again; a real entry is used at once.
  store->RecordConnect("b", "1.2.3.4:1");
  store->RecordConnect("c", "5.6.7.8:1");
  store->RecordConnect("d", "9.9.9.9:1");
  EXPECT_EQ(store->Sessions(3)[2].Geo.Country, "Chile");
  EXPECT_TRUE(Eventually([&] { return geo.Calls("5.6.7.8") == 1 && geo.Calls("9.9.9.9") == 1; }));
  EXPECT_EQ(geo.Calls("1.2.3.4"), 0);
}

TEST_F(StoreTest, OpenFailsOnlyWhenTheFileCannotBeRead) {
  // Missing file and missing folder: an empty history.
  auto store = MustOpen(Path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Sessions(0).empty());
  EXPECT_TRUE(store->Aggregates().empty());
  ASSERT_TRUE(store->Close().ok());
  EXPECT_FALSE(Exists(Path()));

  // Something that exists but cannot be read as a file.
  testsupport::MakeDirs(Path());
  auto failed = New(Path(), nullptr, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find(Path()), std::string::npos) << failed.error().message();
  EXPECT_TRUE(testsupport::IsDirectory(Path()));
  EXPECT_FALSE(Exists(Path() + ".bad"));
}

// ---- saving ---------------------------------------------------------------

TEST_F(StoreTest, SaveLoopWritesChangesAndRetriesAfterAFailedWrite) {
  std::mutex mu;
  std::vector<std::string> events;
  Options o = Opts();
  o.saveInterval = std::chrono::milliseconds(5);
  auto store = MustOpen(Path(), nullptr, o, [&](const std::string& line) {
    std::lock_guard lock(mu);
    events.push_back(line);
  });
  ASSERT_TRUE(store);
  // The data folder's place is taken by a file, so the folder cannot be made.
  const std::string blocker = dir_.path() + "/data";
  WriteText(blocker, "in the way");
  store->RecordConnect("a", "1.2.3.4:5");
  store->RecordTraffic("a", 10, 20);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !events.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events[0].rfind("clientstats save failed: ", 0), 0u) << events[0];
    EXPECT_NE(events[0].find("data"), std::string::npos) << events[0];
  }
  // Once the way is clear, a later tick writes what memory kept.
  testsupport::RemoveAll(blocker);
  ASSERT_TRUE(Eventually([&] { return Exists(Path()); }));
  auto reopened = MustOpen(Path());
  ASSERT_EQ(reopened->Sessions(0).size(), 1u);
  EXPECT_EQ(reopened->Sessions(0)[0].BytesDown, 20);
  EXPECT_EQ(reopened->Sessions(0)[0].DisconnErr, "server restart");
  ASSERT_TRUE(store->Close().ok());
}

TEST_F(StoreTest, FailedRenameRemovesTempFileAndKeepsDataForTheNextClose) {
  auto store = MustOpen(Path(), nullptr, Opts());
  ASSERT_TRUE(store);
  store->RecordConnect("a", "1.2.3.4:5");
  // A non-empty folder where the file should go: writing the temp file works,
  // renaming over it does not.
  testsupport::MakeDirs(Path() + "/inside");
  auto failed = store->Close();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(Exists(Path() + ".tmp"));
  testsupport::RemoveAll(Path());
  ASSERT_TRUE(store->Close().ok());
  ASSERT_TRUE(testsupport::IsRegularFile(Path()));
  EXPECT_NE(ReadText(Path()).find(R"("id":"a")"), std::string::npos);
}

TEST_F(StoreTest, CloseTwiceWritesOnlyWhatChangedInBetween) {
  auto store = MustOpen(Path(), nullptr, Opts());
  ASSERT_TRUE(store);
  store->RecordConnect("a", "1.2.3.4:5");
  ASSERT_TRUE(store->Close().ok());
  testsupport::RemoveAll(Path());
  ASSERT_TRUE(store->Close().ok());
  EXPECT_FALSE(Exists(Path()));

  // Reports for unknown ids change nothing and cause no write.
  store->RecordTraffic("nobody", 1, 1);
  store->RecordRefused("nobody");
  store->RecordDisconnect("nobody", "gone");
  ASSERT_TRUE(store->Close().ok());
  EXPECT_FALSE(Exists(Path()));

  // The store keeps recording after Close; the next Close writes it.
  store->RecordTraffic("a", 7, 0);
  ASSERT_TRUE(store->Close().ok());
  EXPECT_NE(ReadText(Path()).find(R"("bytesUp":7)"), std::string::npos);

  // A refusal alone is a change worth writing.
  testsupport::RemoveAll(Path());
  store->RecordRefused("a");
  ASSERT_TRUE(store->Close().ok());
  EXPECT_NE(ReadText(Path()).find(R"("refused":1)"), std::string::npos);
}

// ---- recording ------------------------------------------------------------

TEST_F(StoreTest, AddressTextSplitsIntoHostAndPort) {
  struct Case {
    std::string address, host;
    int port;
  };
  const Case cases[] = {
      {"203.0.113.5:40000", "203.0.113.5", 40000},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"[fe80::1%eth0]:9", "fe80::1%eth0", 9},
      {"203.0.113.5", "203.0.113.5", 0},  // no port
      {"2001:db8::1", "2001:db8::1", 0},  // colons without brackets
      {"[2001:db8::1]", "[2001:db8::1]", 0},
      {"[::1]x:80", "[::1]x:80", 0},
      {"a[b:80", "a[b:80", 0},
      {"host:http", "host", 0},  // port that is not a number
      {"1.2.3.4:", "1.2.3.4", 0},
      {"[::1]:", "::1", 0},
      {"", "", 0},
  };
  auto store = MustOpen(Path(), nullptr, Opts());
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    store->RecordConnect("id", c.address);
    Session s = store->Sessions(1)[0];
    EXPECT_EQ(s.ClientIP, c.host);
    EXPECT_EQ(s.ClientPort, c.port);
    EXPECT_EQ(s.ToJson().contains("clientPort"), c.port != 0);
  }
}

TEST_F(StoreTest, SessionLifecycleSupersedeDisconnectAndLateTraffic) {
  auto store = MustOpen(Path(), nullptr, Opts());
  ASSERT_TRUE(store);
  store->RecordConnect("dup", "1.1.1.1:1");
  store->RecordTraffic("dup", 10, 1);
  store->RecordRefused("dup");
  clock_.Set(7);
  store->RecordConnect("dup", "2.2.2.2:2");
  store->RecordTraffic("dup", 20, 2);
  for (int i = 0; i < 3; ++i) store->RecordRefused("dup");

  auto sessions = store->Sessions(0);
  ASSERT_EQ(sessions.size(), 2u);
  const Session& first = sessions[1];
  EXPECT_EQ(first.EndedAt, clock_.At(7));
  EXPECT_EQ(first.DisconnErr, "superseded by reconnect with same id");
  EXPECT_EQ(first.BytesUp, 10);
  EXPECT_EQ(first.Refused, 1);
  EXPECT_TRUE(base::IsZero(sessions[0].EndedAt));
  EXPECT_EQ(sessions[0].BytesUp, 20);
  EXPECT_EQ(sessions[0].Refused, 3);

  clock_.Set(9);
  store->RecordDisconnect("dup", "");
  store->RecordTraffic("dup", 1000, 1000);
  store->RecordRefused("dup");
  store->RecordDisconnect("dup", "late error");
  sessions = store->Sessions(0);
  EXPECT_EQ(sessions[0].EndedAt, clock_.At(9));
  EXPECT_TRUE(sessions[0].DisconnErr.empty());
  EXPECT_EQ(sessions[0].BytesUp, 20);
  EXPECT_EQ(sessions[0].BytesDown, 2);
  EXPECT_EQ(sessions[0].Refused, 3);
  EXPECT_EQ(sessions[1].EndedAt, clock_.At(7));
  for (const auto& a : store->Aggregates()) EXPECT_FALSE(a.Online) << a.ClientIP;
  EXPECT_FALSE(sessions[0].ToJson().contains("disconnErr"));
}

TEST_F(StoreTest, SessionsLimitReturnsNewestFirst) {
  auto store = MustOpen(Path(), nullptr, Opts());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Sessions(0).empty());
  for (int i = 1; i <= 4; ++i) store->RecordConnect("s" + std::to_string(i), "1.2.3.4:1");
  const std::pair<int, std::vector<std::string>> cases[] = {
      {0, {"s4", "s3", "s2", "s1"}},
      {-3, {"s4", "s3", "s2", "s1"}},
      {9, {"s4", "s3", "s2", "s1"}},
      {4, {"s4", "s3", "s2", "s1"}},
      {1, {"s4"}},
      {2, {"s4", "s3"}},
  };
  for (const auto& [limit, want] : cases) {
    std::vector<std::string> got;
    for (const auto& s : store->Sessions(limit)) got.push_back(s.ID);
    EXPECT_EQ(got, want) << "limit " << limit;
  }
}

TEST_F(StoreTest, AggregatesSummariseListedSessionsPerAddress) {
  // Times as offsets in seconds. A and D have sessions that end before they
  // start (a clock step back): their start counts. B's location comes from
  // the cache only, C's from a later session.
  // Each session's refusals are half its bytes up.
  auto session = [&](const std::string& id, const std::string& ip, long long start, long long end,
                     int up, const std::string& geo) {
    return R"({"id":")" + id + R"(","clientIP":")" + ip + R"(","startedAt":")" + Time(start) +
           R"(","endedAt":")" + Time(end) + R"(","bytesUp":)" + std::to_string(up) +
           R"(,"bytesDown":1,"refused":)" + std::to_string(up / 2) + R"(,"geo":)" + geo + "}";
  };
  WriteFile(R"({"sessions":[)" + session("a1", "10.0.0.1", 10, 5, 1, "{}") + "," +
            session("c1", "10.0.0.3", 20, 30, 2, R"({"isp":"Only ISP"})") + "," +
            session("b1", "10.0.0.2", 40, 60, 4, "{}") + "," +
            session("c2", "10.0.0.3", 15, 25, 8, R"({"country":"Peru"})") + "," +
            session("c3", "10.0.0.3", 50, 55, 16, R"({"country":"Chad"})") + "," +
            session("d1", "10.0.0.4", 1, 2, 0, "{}") + "," +
            session("d2", "10.0.0.4", 30, 25, 0, "{}") +
            R"(],"geoCache":{"10.0.0.2":{"country":"Fiji"},"10.0.0.3":{"country":"Cuba"}}})");
  auto store = MustOpen(Path(), nullptr, Opts());
  ASSERT_TRUE(store);
  clock_.Set(70);
  store->RecordConnect("a2", "10.0.0.1:9");
  clock_.Set(1000);  // "now" must not leak into LastSeen of the open session

  auto aggs = store->Aggregates();
  ASSERT_EQ(aggs.size(), 4u);
  const Aggregate& a = aggs[0];
  EXPECT_EQ(a.ClientIP, "10.0.0.1");
  EXPECT_EQ(a.FirstSeen, clock_.At(10));
  EXPECT_EQ(a.LastSeen, clock_.At(70));
  EXPECT_EQ(a.SessionCount, 2);
  EXPECT_TRUE(a.Online);
  EXPECT_TRUE(a.Geo.Empty());

  const Aggregate& b = aggs[1];
  EXPECT_EQ(b.ClientIP, "10.0.0.2");
  EXPECT_EQ(b.LastSeen, clock_.At(60));
  EXPECT_FALSE(b.Online);
  EXPECT_EQ(b.Geo.Country, "Fiji");

  const Aggregate c = aggs[2];
  EXPECT_EQ(c.ClientIP, "10.0.0.3");
  EXPECT_EQ(c.FirstSeen, clock_.At(15));  // earlier than the first listed one
  EXPECT_EQ(c.LastSeen, clock_.At(55));
  EXPECT_EQ(c.SessionCount, 3);
  EXPECT_EQ(c.TotalBytesUp, 26);
  EXPECT_EQ(c.TotalBytesDown, 3);
  EXPECT_EQ(c.TotalRefused, 13);
  EXPECT_EQ(c.Geo, (GeoInfo{"Peru", "", "", ""}));  // first with a country, not the cache

  EXPECT_EQ(aggs[3].ClientIP, "10.0.0.4");
  EXPECT_EQ(aggs[3].FirstSeen, clock_.At(1));
  EXPECT_EQ(aggs[3].LastSeen, clock_.At(30));

  store->RecordRefused("a2");
  EXPECT_EQ(store->Aggregates()[0].TotalRefused, 1);  // a1's 0 and the open a2's 1
  store->RecordDisconnect("a2", "");
  aggs = store->Aggregates();
  EXPECT_EQ(aggs[0].ClientIP, "10.0.0.1");
  EXPECT_EQ(aggs[0].LastSeen, clock_.At(1000));
  EXPECT_FALSE(aggs[0].Online);

  auto json = c.ToJson();
  EXPECT_EQ(json.dump(),
            R"({"clientIP":"10.0.0.3","firstSeen":")" + Time(15) + R"(","lastSeen":")" + Time(55) +
                R"(","sessionCount":3,"totalBytesUp":26,"totalBytesDown":3,"totalRefused":13,)"
                R"("online":false,)"
                R"("geo":{"country":"Peru"}})");
}

TEST_F(StoreTest, TrimmingKeepsNewestAndPrunesUnreferencedGeoCache) {
  // 5000 listed sessions: the oldest is the only one from .1, the next is
  // from .2 which also appears last; the rest share one address.
  std::string list;
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    std::string ip = i == 0                              ? "10.0.0.1"
                     : (i == 1 || i == kMaxSessions - 1) ? "10.0.0.2"
                                                         : "10.0.9.9";
    if (!list.empty()) list += ",";
    list += R"({"id":"old)" + std::to_string(i) + R"(","clientIP":")" + ip + R"(","startedAt":")" +
            Time(0) + R"(","endedAt":")" + Time(1) + R"("})";
  }
  WriteFile(R"({"sessions":[)" + list + R"(],"geoCache":{"10.0.0.1":{"country":"A"},)" +
            R"("10.0.0.2":{"country":"B"},"10.0.0.7":{"country":"X"}}})");
  auto store = MustOpen(Path(), nullptr, Opts());
  ASSERT_TRUE(store);
  auto cacheKeys = [&] {
    EXPECT_TRUE(store->Close().ok());
    auto parsed = base::json::Parse(ReadText(Path()));
    std::set<std::string> keys;
    for (auto it = (*parsed)["geoCache"].begin(); it != (*parsed)["geoCache"].end(); ++it)
      keys.insert(it.key());
    return keys;
  };

  // The 5001st drops the oldest, and .1 with it; .2 stays referenced.
  store->RecordConnect("open", "10.0.0.7:1");
  auto sessions = store->Sessions(0);
  ASSERT_EQ(sessions.size(), kMaxSessions);
  EXPECT_EQ(sessions.back().ID, "old1");
  EXPECT_EQ(sessions.front().Geo.Country, "X");
  EXPECT_EQ(cacheKeys(), (std::set<std::string>{"10.0.0.2", "10.0.0.7"}));

  // Push everything loaded out, then the open session too: its address is
  // still in use, so its cache entry stays although it is no longer listed.
  for (std::size_t i = 0; i < kMaxSessions; ++i) store->RecordConnect("n", "10.5.5.5:1");
  sessions = store->Sessions(0);
  ASSERT_EQ(sessions.size(), kMaxSessions);
  for (const auto& s : sessions) ASSERT_EQ(s.ClientIP, "10.5.5.5");
  EXPECT_EQ(cacheKeys(), (std::set<std::string>{"10.0.0.7"}));

  // The unlisted open session still takes its disconnect; a new connect from
  // its address finds the location cached.
  store->RecordTraffic("open", 5, 5);
  store->RecordDisconnect("open", "");
  store->RecordConnect("again", "10.0.0.7:2");
  EXPECT_EQ(store->Sessions(1)[0].Geo.Country, "X");
  auto online = [&] {
    std::map<std::string, bool> out;
    for (const auto& a : store->Aggregates()) out[a.ClientIP] = a.Online;
    return out;
  };
  // The last of the 5000 reconnects under one id is still open.
  EXPECT_EQ(online(), (std::map<std::string, bool>{{"10.0.0.7", true}, {"10.5.5.5", true}}));
  store->RecordDisconnect("again", "");
  EXPECT_EQ(online(), (std::map<std::string, bool>{{"10.0.0.7", false}, {"10.5.5.5", true}}));
}

// ---- geolocation ----------------------------------------------------------

TEST_F(StoreTest, UsefulLookupPatchesSessionsWithoutCountryAndFillsCache) {
  WriteFile(R"({"sessions":[{"id":"old","clientIP":"198.51.100.1","startedAt":")" + Time(0) +
            R"(","endedAt":")" + Time(1) + R"(","geo":{"country":"Kept"}},)" +
            R"({"id":"old2","clientIP":"198.51.100.1","startedAt":")" + Time(0) +
            R"(","endedAt":")" + Time(1) + R"("}]})");
  FakeLookup geo;
  geo.Answer("198.51.100.1", {"", "", "", "Some ISP"});  // no country, still useful
  auto store = MustOpen(Path(), geo.Func(), Opts());
  ASSERT_TRUE(store);
  store->RecordConnect("new", "198.51.100.1:3");
  ASSERT_TRUE(Eventually([&] { return store->Sessions(1)[0].Geo.ISP == "Some ISP"; }));
  auto sessions = store->Sessions(0);
  EXPECT_EQ(sessions[1].Geo.ISP, "Some ISP");
  EXPECT_EQ(sessions[2].Geo, (GeoInfo{"Kept", "", "", ""}));

  // A later answer with a country replaces the cache entry and reaches the
  // sessions that still lack one.
  geo.Answer("198.51.100.1", {"Norway", "", "", ""});
  ASSERT_TRUE(store->Close().ok());
  auto reopened = MustOpen(Path(), geo.Func(), Opts());
  reopened->RecordConnect("cached", "198.51.100.1:4");
  EXPECT_EQ(reopened->Sessions(1)[0].Geo.ISP, "Some ISP");
  EXPECT_EQ(geo.Calls("198.51.100.1"), 1);
}

TEST_F(StoreTest, LookupWithoutUsefulAnswerLeavesNoTraceAndIsRetried) {
  FakeLookup geo;
  geo.Answer("192.0.2.1", {"", "Only region", "", ""});
  Options o = Opts();
  // One lookup at a time: once a second lookup runs, the first has ended,
  // so whatever it would have changed is visible.
  o.maxConcurrentLookups = 1;
  std::mutex mu;
  std::vector<std::string> events;
  auto store = MustOpen(Path(), geo.Func(), o, [&](const std::string& line) {
    std::lock_guard lock(mu);
    events.push_back(line);
  });
  ASSERT_TRUE(store);
  store->RecordConnect("a", "192.0.2.1:1");
  ASSERT_TRUE(Eventually([&] {
    if (geo.Calls("192.0.2.1") >= 2) return true;
    store->RecordConnect("b", "192.0.2.1:2");
    return false;
  }));
  for (const auto& s : store->Sessions(0)) EXPECT_TRUE(s.Geo.Empty());
  EXPECT_TRUE(store->Aggregates()[0].Geo.Empty());
  ASSERT_TRUE(store->Close().ok());
  EXPECT_NE(ReadText(Path()).find(R"("geoCache":{}})"), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_TRUE(events.empty());
}

TEST_F(StoreTest, EveryConnectFromAnUncachedAddressStartsItsOwnLookup) {
  // Each lookup waits until both have started: this only ends if the second
  // connect starts a lookup while the first is still running.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto lookup = [&](const base::Context&, const std::string&) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return started >= 2; });
    return GeoInfo{"Both", "", "", ""};
  };
  auto store = MustOpen(Path(), lookup, Opts());
  ASSERT_TRUE(store);
  store->RecordConnect("a", "192.0.2.9:1");
  store->RecordConnect("b", "192.0.2.9:2");
  ASSERT_TRUE(Eventually([&] {
    auto s = store->Sessions(0);
    return s[0].Geo.Country == "Both" && s[1].Geo.Country == "Both";
  }));
  // Now cached: a third connect is located at once and asks nobody.
  store->RecordConnect("c", "192.0.2.9:3");
  EXPECT_EQ(store->Sessions(1)[0].Geo.Country, "Both");
  store.reset();  // waits for every lookup
  EXPECT_EQ(started, 2);
}

TEST_F(StoreTest, DestroyingTheStoreCancelsAHangingLookup) {
  std::atomic<bool> sawCancel{false};
  auto lookup = [&](const base::Context& ctx, const std::string&) {
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawCancel = true;
    return GeoInfo{"Late", "", "", ""};
  };
  auto store = MustOpen(Path(), lookup, Opts());
  ASSERT_TRUE(store);
  store->RecordConnect("a", "192.0.2.1:1");
  ASSERT_TRUE(store->Close().ok());
  store.reset();
  EXPECT_TRUE(sawCancel.load());
}

}  // namespace
}  // namespace clientstats
