/*
 * Checks loading, encoding and saving of the persisted totals, and how they add to live counters.
 * LoadPersistedStats turns a missing or malformed file into zeros, but a failed read into an
 * error. StatsKeeper loads the baseline into a shared LiveStats when built. It writes baseline
 * plus live counts on SaveStats and on every tick between Start and Stop, and writes nothing when
 * its load failed. A later keeper on the same file continues from what the earlier one saved.
 */
#include "hysrv/stats.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "support/file_wait.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace hysrv {
namespace {

// On failure it returns the error text in angle brackets, so a failed read shows up in the
// assertion message instead of aborting.
std::string ReadAll(const std::string& path) {
  auto data = base::ReadFile(path);
  return data.ok() ? *data : "<" + data.error().message() + ">";
}

TEST(LoadPersistedStats, ReadsTotalsAndFallsBackToZeros) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    PersistedStats want;
  };
  // A wrong type for one key zeros all three fields, not just that key: the valid bytesUp 5 is
  // dropped as well.
  const Case cases[] = {
      {"missing", nullptr, {}},
      {"exact keys", R"({"totalConns": 10, "bytesUp": 20, "bytesDown": 30})", {10, 20, 30}},
      {"other case, unknown keys, absent key",
       R"({"TOTALCONNS": 7, "BytesUp": 8, "extra": [1]})",
       {7, 8, 0}},
      {"not JSON", "{\"totalConns\": 10", {}},
      {"wrong type", R"({"totalConns": "10", "bytesUp": 5})", {}},
      {"not an object", "[10, 20, 30]", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so a file written by an earlier case cannot leak into a later
    // one.
    testsupport::TempDir dir;
    std::string path = dir.File("stats.json");
    if (c.content) {
      ASSERT_TRUE(base::WriteFileOwnerOnly(path, c.content).ok());
    }
    auto got = LoadPersistedStats(path);
    // Every case, the malformed ones included, must load successfully.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->totalConns, c.want.totalConns);
    EXPECT_EQ(got->bytesUp, c.want.bytesUp);
    EXPECT_EQ(got->bytesDown, c.want.bytesDown);
  }
}

TEST(LoadPersistedStats, UnreadableFileIsAnErrorNotZeros) {
  testsupport::TempDir dir;
  // A directory where the file should be: it exists, but reading fails.
  std::string path = dir.File("stats.json");
  testsupport::MakeDirs(path);
  auto got = LoadPersistedStats(path);
  ASSERT_FALSE(got.ok());
  // The error message must name the path that failed.
  EXPECT_NE(got.error().message().find(path), std::string::npos) << got.error().message();
}

TEST(StatsRecords, JsonFormsKeepKeyOrderAndLifetimeSums) {
  // Keys come in the order totalConns, bytesUp, bytesDown, with two-space indent and no trailing
  // newline.
  EXPECT_EQ(EncodePersistedStats({11, 2048, 4096}),
            "{\n  \"totalConns\": 11,\n  \"bytesUp\": 2048,\n  \"bytesDown\": 4096\n}");

  LiveStats live;
  live.baseline = {10, 100, 1000};
  live.connected = 1;
  live.totalConns = 1;
  live.totalAuthed = 2;
  live.authFailed = 3;
  live.bytesUp = 5;
  live.bytesDown = 6;
  // Lifetime is baseline plus live: 10 + 1 = 11 connections, 100 + 5 = 105 up, 1000 + 6 = 1006
  // down; the live totalConns appears as totalConnections.
  EXPECT_EQ(base::json::DumpCompact(live.Snapshot().ToJson()),
            R"({"connected":1,"totalConnections":1,"totalAuthenticated":2,"authFailed":3,)"
            R"("bytesUp":5,"bytesDown":6,"lifetimeConns":11,"lifetimeBytesUp":105,)"
            R"("lifetimeBytesDown":1006})");
}

class StatsKeeperTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string path = dir.File("stats.json");
  std::shared_ptr<LiveStats> live = std::make_shared<LiveStats>();
};

TEST_F(StatsKeeperTest, BaselinePlusLiveIsShownAndSaved) {
  ASSERT_TRUE(
      base::WriteFileOwnerOnly(path, R"({"totalConns": 10, "bytesUp": 1000, "bytesDown": 2000})")
          .ok());
  // Building the keeper loads the file into live's baseline, before any counter moves.
  StatsKeeper keeper(path, live, std::chrono::hours(1));
  live->totalConns.fetch_add(1);
  live->bytesUp.fetch_add(5);
  // Baseline 10 + live 1 = 11 connections, 1000 + 5 = 1005 up, 2000 + 0 down.
  Stats s = live->Snapshot();
  EXPECT_EQ(s.totalConns, 1);
  EXPECT_EQ(s.lifetimeConns, 11);
  EXPECT_EQ(s.lifetimeBytesUp, 1005);
  EXPECT_EQ(s.lifetimeBytesDown, 2000);

  // SaveStats writes a .tmp file and renames it into place with mode 0600, so no .tmp is left
  // afterwards.
  keeper.SaveStats();
  EXPECT_EQ(ReadAll(path),
            "{\n  \"totalConns\": 11,\n  \"bytesUp\": 1005,\n  \"bytesDown\": 2000\n}");
  EXPECT_FALSE(base::PathExists(path + ".tmp"));
  EXPECT_TRUE(testsupport::HasMode(path, 0600));

  // A later instance starts from what this one wrote.
  auto next = std::make_shared<LiveStats>();
  StatsKeeper again(path, next);
  EXPECT_EQ(next->Snapshot().lifetimeConns, 11);
}

TEST_F(StatsKeeperTest, MalformedFileIsReplacedByLiveTotals) {
  ASSERT_TRUE(base::WriteFileOwnerOnly(path, "not json").ok());
  StatsKeeper keeper(path, live, std::chrono::hours(1));
  // Malformed content is not a load error: the baseline becomes zero and the file may be replaced.
  EXPECT_FALSE(keeper.LoadError());
  live->totalConns.fetch_add(2);
  keeper.SaveStats();
  EXPECT_EQ(LoadPersistedStats(path)->totalConns, 2);
}

TEST_F(StatsKeeperTest, UnreadableFileIsNeverOverwrittenFromZero) {
  testsupport::MakeDirs(path);
  // A directory at the path is a load error; neither the 1 ms ticks nor the explicit SaveStats
  // below may write.
  StatsKeeper keeper(path, live, std::chrono::milliseconds(1));
  ASSERT_TRUE(keeper.LoadError());
  live->totalConns.fetch_add(3);
  keeper.Start();
  keeper.SaveStats();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  keeper.Stop();
  // A save would have written the zero-based totals to the ".tmp" file
  // before its rename failed.
  EXPECT_FALSE(base::PathExists(path + ".tmp"));
  EXPECT_TRUE(testsupport::IsDirectory(path));
  // In memory the sum still works from a zero baseline: 0 + 3 = 3.
  EXPECT_EQ(live->Snapshot().lifetimeConns, 3);
}

TEST_F(StatsKeeperTest, LoopSavesOnEveryTickUntilStopped) {
  StatsKeeper keeper(path, live, std::chrono::milliseconds(5));
  live->totalConns.fetch_add(4);
  keeper.Start();
  ASSERT_TRUE(testsupport::WaitForFile(path));
  keeper.Stop();
  // This increment comes after Stop; the 30 ms sleep spans six 5 ms ticks, and none of them may
  // save it.
  live->totalConns.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(LoadPersistedStats(path)->totalConns, 4) << "saved after Stop";
}

}  // namespace
}  // namespace hysrv
