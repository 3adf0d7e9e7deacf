// Many connection threads recording while readers, the save loop and
// lookups run. Meant to be run under a sanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "clientstats/store.h"
#include "clientstats/test_util.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace clientstats {
namespace {

constexpr int kWriters = 8;
constexpr int kReportsPerSession = 20;

// Each writer runs whole sessions of its own and, in the same loop, reports
// traffic to one session that every writer shares.
void RunWriters(Store& store, int round, int sessionsPerWriter) {
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&store, w, round, sessionsPerWriter] {
      for (int i = 0; i < sessionsPerWriter; ++i) {
        std::string id =
            "r" + std::to_string(round) + "w" + std::to_string(w) + "s" + std::to_string(i);
        store.RecordConnect(id, "10." + std::to_string(w) + ".0." + std::to_string(i % 7) + ":" +
                                    std::to_string(1000 + i));
        for (int k = 0; k < kReportsPerSession; ++k) {
          store.RecordTraffic(id, 1, 2);
          store.RecordTraffic("shared", 1, 0);
          store.RecordRefused(k % 2 ? id : "shared");
        }
        store.RecordDisconnect(id, i % 2 ? "" : "eof");
        store.RecordTraffic(id, 1000, 1000);  // after the end: dropped
        store.RecordRefused(id);
      }
    });
  }
  for (auto& t : writers) t.join();
}

TEST(StoreConcurrency, RecordsStayExactWhileReadersSavesAndLookupsRun) {
  testsupport::TempDir dir;
  const std::string path = dir.File("clients.json");
  Options options;
  options.saveInterval = std::chrono::milliseconds(1);
  std::atomic<int> lookups{0};
  auto lookup = [&](const base::Context&, const std::string& address) {
    ++lookups;
    return GeoInfo{"Land " + address, "", "", ""};
  };
  auto store = testing::MustOpen(path, lookup, options, [](const std::string&) {});
  ASSERT_TRUE(store);

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto recent = store->Sessions(200);
        auto aggs = store->Aggregates();
        for (std::size_t i = 1; i < aggs.size(); ++i)
          ASSERT_GE(aggs[i - 1].LastSeen, aggs[i].LastSeen);
        (void)recent;
      }
    });
  }

  // Round one stays below the bound, so every byte can be accounted for.
  store->RecordConnect("shared", "192.0.2.1:1");
  const int firstRound = 400;
  RunWriters(*store, 1, firstRound);
  store->RecordDisconnect("shared", "");
  auto sessions = store->Sessions(0);
  ASSERT_EQ(sessions.size(), 1u + kWriters * firstRound);
  EXPECT_EQ(sessions.back().ID, "shared");
  EXPECT_EQ(sessions.back().BytesUp, kWriters * firstRound * kReportsPerSession);
  EXPECT_EQ(sessions.back().Refused, kWriters * firstRound * kReportsPerSession / 2);
  for (std::size_t i = 0; i + 1 < sessions.size(); ++i) {
    ASSERT_EQ(sessions[i].BytesUp, kReportsPerSession) << sessions[i].ID;
    ASSERT_EQ(sessions[i].BytesDown, 2 * kReportsPerSession) << sessions[i].ID;
    ASSERT_EQ(sessions[i].Refused, kReportsPerSession / 2) << sessions[i].ID;
    ASSERT_FALSE(base::IsZero(sessions[i].EndedAt));
  }

  // Round two pushes past the bound while everything else keeps running,
  // and two threads keep writing the file through Close at the same time.
  std::vector<std::thread> closers;
  for (int c = 0; c < 2; ++c) {
    closers.emplace_back([&] {
      while (!stop.load()) ASSERT_TRUE(store->Close().ok());
    });
  }
  store->RecordConnect("shared", "192.0.2.1:2");
  RunWriters(*store, 2, 300);
  store->RecordDisconnect("shared", "");
  stop = true;
  for (auto& t : readers) t.join();
  for (auto& t : closers) t.join();

  sessions = store->Sessions(0);
  ASSERT_EQ(sessions.size(), kMaxSessions);
  std::int64_t up = 0;
  std::int64_t refused = 0;
  for (const auto& s : store->Aggregates()) {
    up += s.TotalBytesUp;
    refused += s.TotalRefused;
    EXPECT_FALSE(s.Online) << s.ClientIP;
  }
  EXPECT_EQ(up, (kMaxSessions - 1) * kReportsPerSession + kWriters * 300 * kReportsPerSession);
  EXPECT_EQ(refused, up / 2);
  EXPECT_GT(lookups.load(), 0);

  ASSERT_TRUE(store->Close().ok());
  // A lookup may still patch a location after the last write, so locations
  // are left out of the comparison.
  auto withoutGeo = [](std::vector<Session> list) {
    for (auto& s : list) s.Geo = {};
    return list;
  };
  auto memory = withoutGeo(store->Sessions(0));
  store.reset();
  auto reopened = testing::MustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(testsupport::Exists(path + ".bad"));
  EXPECT_EQ(withoutGeo(reopened->Sessions(0)), memory);
}

}  // namespace
}  // namespace clientstats
