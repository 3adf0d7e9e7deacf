/*
 * Tests the update-check side of Service. CheckOnce fetches the platform manifest from
 * FakeUpdateServer, compares its version with the current one and publishes Available, LastCheck
 * and LastErr through Snapshot. Skip keeps a skip list in updater-state.json inside the state
 * directory. StartBackground runs checks in a loop that logs new releases and failures. Tests set
 * the server's status and body per case, and a Gate can hold manifest answers so a check stays on
 * the wire while the test cancels or destroys the service.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "fake_update_server.h"
#include "log_lines.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using updater::testing::FakeUpdateServer;
using updater::testing::Gate;

// Only the version varies; size 10 and digest "ab" let tests compare the parsed fields.
std::string Manifest(const std::string& version) {
  return R"({"version":")" + version +
         R"(","notes":"fixes","size":10,"url":"https://dl.example/s.exe","sha256":"ab"})";
}

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }

  std::unique_ptr<Service> NewService(
      const std::string& current = "0.3.1",
      std::chrono::steady_clock::duration checkTimeout = std::chrono::seconds(15)) {
    Options options;
    options.updateBase = server_.origin();
    options.tempDir = dir_.path();
    // Stays 15 s unless a test needs a held answer to time out quickly.
    options.checkTimeout = checkTimeout;
    return Service::New("vandro-server", current, dir_.path(), logs_.logger(), options);
  }
  std::string StateFile() const { return dir_.File("updater-state.json"); }

  testsupport::TempDir dir_;
  Gate gate_;  // before the server, which may still hold an answer on it
  FakeUpdateServer server_;
  LogLines logs_;
};

TEST_F(CheckerTest, FreshServiceHasNoSkipListAndZeroTimes) {
  auto service = NewService();
  // The zero time for lastCheck and null for skipped, with no lastErr, available or lastInstallLog
  // key at all.
  EXPECT_EQ(base::json::DumpCompact(service->Snapshot().ToJson()),
            R"({"currentVersion":"0.3.1","lastCheck":"0001-01-01T00:00:00Z","skipped":null,)"
            R"("downloading":false,"downloadDone":0,"downloadTotal":0})");
  // Nothing is written before a Skip.
  EXPECT_FALSE(base::PathExists(StateFile()));
}

TEST_F(CheckerTest, CheckPublishesNewerReleasesOnly) {
  struct Case {
    std::string version;
    bool available;
  };
  // "v0.4.0" parses to no numbers, so it is not newer though still returned; a pre-release of
  // 1.0.0 counts as newer than 0.3.1.
  const Case cases[] = {
      {"0.3.2", true},      {"0.3.1", false},
      {"0.3.0", false},     {"v0.4.0", false},  // a leading letter yields no numbers
      {"1.0.0-rc.1", true},
  };
  auto service = NewService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Each check starts from a failure, so clearing LastErr is visible.
    server_.SetManifest(500, "");
    ASSERT_FALSE(service->CheckOnce(base::Context::Background()).ok());
    ASSERT_FALSE(service->Snapshot().LastErr.empty());

    server_.SetManifest(200, Manifest(c.version));
    // Taken before the check, so LastCheck must be at least this.
    auto before = base::Now();
    auto info = service->CheckOnce(base::Context::Background());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->Version, c.version);
    EXPECT_EQ(info->SHA256, "ab");

    State state = service->Snapshot();
    EXPECT_EQ(state.Available.has_value(), c.available);
    if (c.available) {
      EXPECT_EQ(*state.Available, *info);
    }
    EXPECT_GE(state.LastCheck, before);
    EXPECT_EQ(state.LastErr, "");
  }
  // The user agent the server saw on the checks.
  EXPECT_EQ(server_.userAgent(), "vandro-updater/1.0");
}

#ifndef _WIN32
// The server also offers a newer Windows release; a Linux build must neither
// see it nor ask for it.
TEST_F(CheckerTest, LinuxBuildReadsOnlyItsOwnPlatformsManifest) {
  EXPECT_EQ(manifestPath("vandro-server"), "/apps/vandro-server/linux/latest.json");
  auto service = NewService();

  server_.SetManifest(404, "");
  auto missing = service->CheckOnce(base::Context::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(service->Snapshot().Available.has_value());

  // Only version and url are given; missing fields are accepted.
  server_.SetManifest(200, R"({"version":"0.3.2","url":"https://dl.example/s.run"})");
  auto info = service->CheckOnce(base::Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->URL, "https://dl.example/s.run");
  ASSERT_TRUE(service->Snapshot().Available.has_value());
  EXPECT_EQ(service->Snapshot().Available->Version, "0.3.2");
  // Two checks, two hits on the Linux path, none on the Windows one.
  EXPECT_EQ(server_.manifestHits(), 2);
  EXPECT_EQ(server_.windowsManifestHits(), 0);
}
#endif

TEST_F(CheckerTest, FailedChecksKeepTheLastResultAndRecordTheError) {
  auto service = NewService();
  server_.SetManifest(200, Manifest("0.4.0"));
  ASSERT_TRUE(service->CheckOnce(base::Context::Background()).ok());
  const State good = service->Snapshot();
  ASSERT_TRUE(good.Available.has_value());

  // Larger than the 1 MiB read limit: what is read is cut and cannot parse.
  const std::string oversized =
      R"({"version":"0.5.0","notes":")" + std::string(1 << 20, 'n') + R"("})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantErr;      // returned
    std::string wantLastErr;  // recorded; a prefix when it ends in "..."
  };
  // The returned error is bare, while LastErr adds the manifest URL for HTTP failures and "parse
  // latest.json: " for parse failures.
  const Case cases[] = {
      {"not found", 404, "gone", "HTTP 404", "HTTP 404 from " + server_.manifestURL()},
      {"server error", 503, Manifest("0.9.0"), "HTTP 503",
       "HTTP 503 from " + server_.manifestURL()},
      {"not json", 200, "<html>", "invalid JSON: ...", "parse latest.json: invalid JSON: ..."},
      {"not an object", 200, "[1,2]", "json: cannot unmarshal array into LatestInfo",
       "parse latest.json: json: cannot unmarshal array into LatestInfo"},
      {"wrong type", 200, R"({"version":"0.5.0","size":"big"})",
       "json: cannot unmarshal string into field LatestInfo.size of type integer",
       "parse latest.json: json: cannot unmarshal string into field LatestInfo.size of type "
       "integer"},
      {"oversized", 200, oversized, "invalid JSON: ...", "parse latest.json: invalid JSON: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetManifest(c.status, c.body);
    auto result = service->CheckOnce(base::Context::Background());
    ASSERT_FALSE(result.ok());
    State state = service->Snapshot();
    auto matches = [](const std::string& got, const std::string& want) {
      if (want.size() > 3 && want.substr(want.size() - 3) == "...") {
        EXPECT_THAT(got, StartsWith(want.substr(0, want.size() - 3)));
      } else {
        EXPECT_EQ(got, want);
      }
    };
    matches(result.error().message(), c.wantErr);
    matches(state.LastErr, c.wantLastErr);
    // A failure keeps the last good LastCheck and Available.
    EXPECT_EQ(state.LastCheck, good.LastCheck);
    EXPECT_EQ(state.Available, good.Available);
  }
}

TEST_F(CheckerTest, UnreachableServerRecordsTheTransportError) {
  auto service = NewService();
  server_.Stop();
  auto result = service->CheckOnce(base::Context::Background());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), StartsWith("GET " + server_.manifestURL() + ": "));
  EXPECT_EQ(service->Snapshot().LastErr, result.error().message());
  // LastCheck stays the zero time, since no check has succeeded.
  EXPECT_TRUE(base::IsZero(service->Snapshot().LastCheck));
}

TEST_F(CheckerTest, ManifestReadingFollowsTheJsonRules) {
  auto info = LatestInfo::Parse(
      R"({"VERSION":"0.4.0","Notes":"n","size":null,"Url":"u","sha256":"AB","extra":[1]})");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(*info, (LatestInfo{"0.4.0", "n", 0, "u", "AB"}));
  // Written back with lower-case keys in a fixed order.
  EXPECT_EQ(base::json::DumpCompact(info->ToJson()),
            R"({"version":"0.4.0","notes":"n","size":0,"url":"u","sha256":"AB"})");
}

TEST_F(CheckerTest, StateJsonWritesEveryFieldInOrder) {
  State state;
  state.CurrentVersion = "0.3.1";
  state.Available = LatestInfo{"0.4.0", "a<b", 5, "https://x/s.exe", "ff"};
  state.LastErr = "HTTP 500 from x";
  state.Skipped = std::vector<std::string>{};
  state.Downloading = true;
  state.DownloadDone = 3;
  state.DownloadTotal = 5;
  state.LastInstallLog = "/tmp/vandro_install_1.log";
  EXPECT_EQ(base::json::DumpCompact(state.ToJson()),
            R"({"currentVersion":"0.3.1","available":{"version":"0.4.0","notes":"a\u003cb",)"
            R"("size":5,"url":"https://x/s.exe","sha256":"ff"},)"
            R"("lastCheck":"0001-01-01T00:00:00Z","lastErr":"HTTP 500 from x","skipped":[],)"
            R"("downloading":true,"downloadDone":3,"downloadTotal":5,)"
            R"("lastInstallLog":"/tmp/vandro_install_1.log"})");
}

TEST_F(CheckerTest, SkipListIsKeptInItsFileAndSilencesOnlyTheLogLine) {
  auto service = NewService();
  server_.SetManifest(200, Manifest("0.4.0"));
  ASSERT_TRUE(service->CheckOnce(base::Context::Background()).ok());

  // Another version: appended, the available one stays.
  service->Skip("0.3.9");
  // Skipping a version other than the available one leaves Available.
  EXPECT_TRUE(service->Snapshot().Available.has_value());
  service->Skip("0.4.0");
  State state = service->Snapshot();
  EXPECT_FALSE(state.Available.has_value());
  EXPECT_EQ(state.Skipped, (std::vector<std::string>{"0.3.9", "0.4.0"}));
  auto file = base::ReadFile(StateFile());
  ASSERT_TRUE(file.ok());
  // Pretty-printed with two-space indentation and no final newline.
  EXPECT_EQ(*file, "{\n  \"skipped\": [\n    \"0.3.9\",\n    \"0.4.0\"\n  ]\n}");

  // Skipping again changes nothing, not even the file.
  ASSERT_TRUE(base::WriteFileOwnerOnly(StateFile(), "marker").ok());
  // The file holds a marker first, so any rewrite by this repeated Skip would show.
  service->Skip("0.4.0");
  EXPECT_EQ(service->Snapshot().Skipped->size(), 2u);
  EXPECT_EQ(*base::ReadFile(StateFile()), "marker");

  // The next check still offers the skipped release.
  ASSERT_TRUE(service->CheckOnce(base::Context::Background()).ok());
  EXPECT_EQ(service->Snapshot().Available->Version, "0.4.0");
}

TEST_F(CheckerTest, SkipListFileFormAndReload) {
  {
    auto service = NewService();
    service->Skip("0.3.2");
    auto file = base::ReadFile(StateFile());
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file, "{\n  \"skipped\": [\n    \"0.3.2\"\n  ]\n}");
  }
  // A fresh service reloads the list from the same file.
  EXPECT_EQ(base::json::DumpCompact(NewService()->Snapshot().ToJson()["skipped"]), R"(["0.3.2"])");

  // Each file content and the skip list a new service then reports: anything but an array under
  // the key gives null, the key matches regardless of case and other keys are ignored.
  const std::pair<std::string, std::string> files[] = {
      {"not json", "null"},
      {R"({"skipped":5})", "null"},
      {R"({"skipped":null})", "null"},
      {"{}", "null"},
      {R"({"Skipped":[]})", "[]"},
      {R"({"skipped":["1.0","0.9"],"other":true})", R"(["1.0","0.9"])"},
  };
  for (const auto& [content, want] : files) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(base::WriteFileOwnerOnly(StateFile(), content).ok());
    EXPECT_EQ(base::json::DumpCompact(NewService()->Snapshot().ToJson()["skipped"]), want);
  }
}

TEST_F(CheckerTest, StateDirectoryIsCreatedOrTheFailureLogged) {
  Options options;
  options.updateBase = server_.origin();
  const std::string nested = dir_.File("a/b");
  auto service = Service::New("vandro-server", "0.3.1", nested, logs_.logger(), options);
  service->Skip("1.0");
  // Missing parent directories are created on the first write.
  EXPECT_TRUE(base::PathExists(nested + "/updater-state.json"));

  // A plain file where the directory should be: logged, and the service works on.
  ASSERT_TRUE(base::WriteFileOwnerOnly(dir_.File("blocker"), "").ok());
  auto blocked =
      Service::New("vandro-server", "0.3.1", dir_.File("blocker/sub"), logs_.logger(), options);
  // The mkdir under a plain file fails and is logged once; Skip below still updates the list in
  // memory.
  ASSERT_EQ(logs_.lines().size(), 1u);
  EXPECT_THAT(logs_.lines()[0], StartsWith("updater: mkdir state dir: "));
  blocked->Skip("1.0");
  EXPECT_EQ(blocked->Snapshot().Skipped, (std::vector<std::string>{"1.0"}));

  // A missing logger is replaced, never called through.
  auto quiet = Service::New("vandro-server", "0.3.1", dir_.File("blocker/x"), nullptr, options);
  EXPECT_EQ(quiet->Snapshot().CurrentVersion, "0.3.1");
}

// Waits for a condition that another thread brings about; generous, so a
// slow machine only makes the test slower.
bool Eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A final check after the deadline, so a condition met during the last sleep still passes.
  return condition();
}

TEST_F(CheckerTest, BackgroundChecksRepeatAndLogNewUnskippedReleases) {
  auto service = NewService();
  server_.SetManifest(200, Manifest("0.4.0"));
  auto ctx = base::Context::Background().WithCancel();
  // No first delay and a 1 ms interval; every check that finds the unskipped 0.4.0 logs the line
  // again.
  service->StartBackground(ctx, std::chrono::milliseconds(0), std::chrono::milliseconds(1));
  const std::string newLine = "updater: new version available: 0.4.0 (current 0.3.1)";
  ASSERT_TRUE(Eventually([&] { return logs_.Count(newLine) >= 2; }));

  service->Skip("0.4.0");
  int hits = server_.manifestHits();
  // Three more hits after Skip make sure checks ran with the skip in place.
  ASSERT_TRUE(Eventually([&] { return server_.manifestHits() >= hits + 3; }));
  int logged = logs_.Count(newLine);

  server_.SetManifest(404, "");
  ASSERT_TRUE(Eventually([&] { return logs_.Count("updater: check failed: HTTP 404") >= 1; }));
  // Checks after the skip said nothing more about 0.4.0, beyond one that
  // may have been under way during Skip.
  EXPECT_LE(logs_.Count(newLine), logged);
  ctx.Cancel();
  service.reset();
  // With the loop gone, the log holds only these two kinds of line.
  for (const auto& line : logs_.lines()) {
    EXPECT_THAT(line, ::testing::AnyOf(newLine, "updater: check failed: HTTP 404"));
  }
}

// Shutting down while a check is on the wire is no failure to report.
TEST_F(CheckerTest, BackgroundCheckCutShortByStoppingLogsNothing) {
  struct Case {
    const char* name;
    bool cancelOwner;  // otherwise the service is just destroyed
  };
  for (const Case c : {Case{"owner cancels", true}, Case{"service destroyed", false}}) {
    SCOPED_TRACE(c.name);
    gate_.Reset();
    const int before = server_.manifestHits();
    server_.SetManifest(200, Manifest("0.4.0"));
    // The server holds manifest answers on the gate, so the first check stays on the wire.
    server_.HoldManifestAnswers(&gate_);
    auto service = NewService();
    auto ctx = base::Context::Background().WithCancel();
    // A one-hour interval, so only the first check runs.
    service->StartBackground(ctx, std::chrono::milliseconds(0), std::chrono::hours(1));
    // The request has reached the server and waits on the gate.
    ASSERT_TRUE(Eventually([&] { return server_.manifestHits() == before + 1; }));
    if (c.cancelOwner) ctx.Cancel();
    service.reset();  // joins the loop: its check is over and has logged what it would
    gate_.ReleaseAll();
    // Neither way of stopping produces a failure line.
    EXPECT_EQ(logs_.lines(), std::vector<std::string>{});
  }
}

// The check's own time limit and error answers are failures, and logged.
TEST_F(CheckerTest, BackgroundCheckThatFailsOnItsOwnIsLogged) {
  struct Case {
    const char* name;
    int status;
    bool held;  // the answer never comes within the check's time limit
    std::string want;
  };
  const Case cases[] = {
      {"error answer", 503, false, "updater: check failed: HTTP 503"},
      {"time-out", 200, true,
       "updater: check failed: GET " + server_.manifestURL() + ": Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t earlier = logs_.lines().size();
    gate_.Reset();
    server_.SetManifest(c.status, Manifest("0.4.0"));
    server_.HoldManifestAnswers(c.held ? &gate_ : nullptr);
    // A 300 ms check timeout for the held case, so it fails on its own quickly.
    auto service =
        NewService("0.3.1", c.held ? std::chrono::milliseconds(300) : std::chrono::seconds(15));
    auto ctx = base::Context::Background().WithCancel();
    service->StartBackground(ctx, std::chrono::milliseconds(0), std::chrono::hours(1));
    // Waits for the first log line after this case began.
    EXPECT_TRUE(Eventually([&] { return logs_.lines().size() > earlier; }));
    ctx.Cancel();
    service.reset();
    gate_.ReleaseAll();
    auto lines = logs_.lines();
    // Exactly one line per case: the failure of the single check.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + earlier, lines.end()),
              std::vector<std::string>{c.want});
  }
}

TEST_F(CheckerTest, BackgroundWaitsTheFirstDelayAndEndsOnCancellation) {
  auto service = NewService();
  server_.SetManifest(200, Manifest("0.4.0"));
  auto ctx = base::Context::Background().WithCancel();
  // A one-hour first delay, so no check is due before the cancel.
  service->StartBackground(ctx, std::chrono::hours(1), std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ctx.Cancel();
  service.reset();  // joins the task; would hang if the wait ignored the cancellation
  EXPECT_EQ(server_.manifestHits(), 0);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(CheckerTest, CancelledBackgroundStopsChecking) {
  auto service = NewService();
  server_.SetManifest(200, Manifest("0.3.1"));
  auto ctx = base::Context::Background().WithCancel();
  service->StartBackground(ctx, std::chrono::milliseconds(0), std::chrono::milliseconds(1));
  // Two hits show the loop is ticking.
  ASSERT_TRUE(Eventually([&] { return server_.manifestHits() >= 2; }));
  ctx.Cancel();
  // A loop still ticking every millisecond never goes quiet; one check that
  // was already on the wire may still land.
  EXPECT_TRUE(Eventually([&] {
    int before = server_.manifestHits();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return server_.manifestHits() == before;
  }));
}

TEST_F(CheckerTest, FailureInsideABackgroundCheckIsContained) {
  std::atomic<int> thrown{0};
  LogLines seen;
  Options options;
  options.updateBase = server_.origin();
  auto sink = seen.logger();
  auto service = Service::New(
      "vandro-server", "0.3.1", dir_.path(),
      [&](const std::string& line) {
        sink(line);
        // Forwards every line, then throws once, on the first failure line.
        if (line.rfind("updater: check failed", 0) == 0 && thrown++ == 0)
          throw std::runtime_error("log ring broke");
      },
      options);
  server_.SetManifest(404, "");
  auto ctx = base::Context::Background().WithCancel();
  service->StartBackground(ctx, std::chrono::milliseconds(0), std::chrono::milliseconds(1));
  // Checking goes on after the throw: a second failure line arrives.
  ASSERT_TRUE(Eventually([&] { return seen.Count("updater: check failed: HTTP 404") >= 2; }));
  // The thrown exception is logged once, with its message.
  EXPECT_EQ(seen.Count("updater: check panic (recovered): log ring broke"), 1);
  ctx.Cancel();
}

}  // namespace
}  // namespace updater
