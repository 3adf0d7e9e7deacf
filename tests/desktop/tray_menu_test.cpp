// The tray's menu actions and its update action against a fake update
// server on loopback.
#include "desktop/tray_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/fake_update_server.h"
#include "updater/updater.h"

namespace desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testsupport::Eventually;

// Collects the messages of all entries; a snapshot from the zero time includes everything logged.
std::vector<std::string> Messages(LogBuf& logs) {
  std::vector<std::string> out;
  auto entries = logs.Snapshot(base::kZeroTime);
  for (const auto& entry : *entries) out.push_back(entry.Msg);
  return out;
}

class TrayMenuTest : public ::testing::Test {
 protected:
  // An update service that reports version 0.3.1 and fetches from base. Its callback does nothing,
  // so only the log shows the outcome.
  std::shared_ptr<updater::Service> NewUpdater(const std::string& base) {
    updater::Options options;
    options.updateBase = base;
    options.tempDir = temp_.path();
    return updater::Service::New(
        "vandro-server", "0.3.1", temp_.path(), [](const std::string&) {}, options);
  }

  testsupport::TempDir temp_;
};

TEST_F(TrayMenuTest, CheckAndApplyLogsWhatHappened) {
  struct Case {
    const char* name;
    int status;
    std::string manifest;
    std::vector<std::string> wantPrefixes;
  };
  // Closes the version string of a manifest and adds a download path that the fake server does not
  // serve.
  const std::string missing = R"(","url":"/nowhere/setup.exe","sha256":"00"})";
  // A manifest version equal to or below 0.3.1 counts as up to date and names the manifest's own
  // version. A 503 fails the check. A newer version is applied, and the apply fails at the
  // download.
  const Case cases[] = {
      {"same version", 200, R"({"version":"0.3.1"})", {"tray check: already up to date (v0.3.1)"}},
      {"older version", 200, R"({"version":"0.2.0"})", {"tray check: already up to date (v0.2.0)"}},
      {"server error", 503, "busy", {"tray check failed: "}},
      {"newer release that cannot be fetched",
       200,
       R"({"version":"0.4.0)" + missing,
       {"tray check: applying v0.4.0 ...", "tray apply failed: "}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own server and log, so no message carries over.
    updater::testing::FakeUpdateServer server;
    server.SetManifest(tc.status, tc.manifest);
    server.Start();
    auto service = NewUpdater(server.origin());
    LogBuf logs;
    trayCheckAndApply(*service, logs);
    auto got = Messages(logs);
    // Comparing counts first keeps the prefix loop in range and prints every message on a
    // mismatch.
    ASSERT_EQ(got.size(), tc.wantPrefixes.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], StartsWith(tc.wantPrefixes[i]));
  }
}

TEST_F(TrayMenuTest, ItemsAndTheirActions) {
  TrayMenuDeps deps;
  // Nothing serves this loopback port, so the update check from the menu fails quickly.
  deps.updater = NewUpdater("http://127.0.0.1:9");
  deps.logs = std::make_shared<LogBuf>();
  deps.quit = std::make_shared<base::OneShot>();
  std::atomic<int> shown{0};
  deps.showDashboard = [&] { ++shown; };
  auto config = BuildTrayMenu(deps);

  ASSERT_EQ(config.items.size(), 4u);
  EXPECT_EQ(config.items[0].title, "打开 Dashboard");
  EXPECT_EQ(config.items[1].title, "检查更新");
  EXPECT_EQ(config.items[1].tooltip, "立即检查并自动安装新版本");
  EXPECT_EQ(config.items[2].title, "");  // the separator
  EXPECT_EQ(config.items[3].title, "退出");
  EXPECT_EQ(config.items[3].tooltip, "彻底停止服务并关闭进程");
  EXPECT_EQ(config.tooltip, "Nimbrel服务端 — 运行中（双击打开 Dashboard）");
  // A Windows icon file around the page's PNG icon.
  ASSERT_GT(config.iconIco.size(), 22u);
  // Icon file header: two reserved zero bytes, type 1 for an icon, one image. A 16-byte directory
  // entry follows, so the PNG begins at offset 22.
  EXPECT_EQ(config.iconIco.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(config.iconIco.substr(22), config.iconPng);
  // Bytes 1 to 3 of the PNG signature.
  EXPECT_EQ(config.iconPng.substr(1, 3), "PNG");

  // Clicks run in the background, so each effect is polled rather than checked at once.
  config.onClick(0);
  ASSERT_TRUE(Eventually([&] { return shown == 1; }));
  // The update check shows the window first, then reports in the log.
  config.onClick(1);
  ASSERT_TRUE(Eventually([&] { return Messages(*deps.logs).size() == 1; }));
  EXPECT_EQ(shown, 2);
  EXPECT_THAT(Messages(*deps.logs), ElementsAre(StartsWith("tray check failed: ")));
  // Neither click so far closed quit; only the last item does.
  EXPECT_FALSE(deps.quit->IsClosed());
  config.onClick(3);
  EXPECT_TRUE(deps.quit->WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace desktop
