// The dashboard window on a real X server (Xvfb) with a real window manager
// (openbox, which keeps the EWMH lists) and Debian's Chromium: opened in
// application mode with the page's title, focused by a second start,
// replaced at the next start after a crash, left alone with --no-open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <regex>

#include "base/files.h"
#include "support/closed_endpoints.h"
#include "support/log_lines.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Eventually;
using testsupport::Program;
using testsupport::RunProcess;

const std::string kTitle = "Nimbrel服务端";
// Chromium starting up on a loaded machine takes a while.
constexpr auto kWindowWait = std::chrono::seconds(90);

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<Program>(
        "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24",
                                                  "-nolisten", "tcp", "-noreset"});
    ASSERT_TRUE(Eventually([&] { return xvfb_->Out().find('\n') != std::string::npos; }))
        << xvfb_->Err();
    display_ = ":" + xvfb_->Out().substr(0, xvfb_->Out().find('\n'));
    wm_ = std::make_unique<Program>("/usr/bin/openbox", std::vector<std::string>{},
                                    std::map<std::string, std::string>{{"DISPLAY", display_}});
    // The window manager is up once it has published its client list; on a
    // machine busy with other tests that can take far longer than usual.
    ASSERT_TRUE(Eventually(
        [&] {
          return Xprop({"-root", "_NET_CLIENT_LIST"}).find("WINDOW") != std::string::npos;
        },
        kWindowWait))
        << "openbox: " << wm_->Err() << "\nXvfb: " << xvfb_->Err();

    ASSERT_TRUE(testsupport::WriteClosedEndpoints(dir.File("endpoints.json")));
    ASSERT_TRUE(base::MakeDirs(dir.File("run")).ok());
    port_ = testsupport::FreeLoopbackPort();
  }

  void TearDown() override {
    // The browser goes with the X server it draws on.
    wm_.reset();
    xvfb_.reset();
  }

  std::string Xprop(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-display", display_};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess("/usr/bin/xprop", all).out;
  }

  std::vector<std::string> WindowIds(const std::string& text) {
    std::vector<std::string> ids;
    std::regex id("0x[0-9a-f]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator();
         ++it)
      ids.push_back(it->str());
    return ids;
  }

  // Managed windows whose title holds the dashboard's.
  std::vector<std::string> DashboardWindows() {
    std::vector<std::string> found;
    for (const auto& w : WindowIds(Xprop({"-root", "_NET_CLIENT_LIST"}))) {
      if (Xprop({"-id", w, "_NET_WM_NAME"}).find("\"" + kTitle + "\"") != std::string::npos)
        found.push_back(w);
    }
    return found;
  }

  // The browser process that owns a window.
  std::string OwnerPid(const std::string& window) {
    std::string text = Xprop({"-id", window, "_NET_WM_PID"});
    auto eq = text.find("= ");
    return eq == std::string::npos ? "" : text.substr(eq + 2, text.find('\n') - eq - 2);
  }

  std::string ActiveWindow() {
    auto ids = WindowIds(Xprop({"-root", "_NET_ACTIVE_WINDOW"}));
    return ids.empty() ? "" : ids.front();
  }

  std::unique_ptr<Program> Launch(const std::string& name, bool noOpen = false) {
    const std::string folder = dir.File(name);
    EXPECT_TRUE(base::MakeDirs(folder).ok());
    EXPECT_TRUE(base::WriteFileOwnerOnly(base::JoinPath(folder, "config.json"),
                                         R"({"autoStart":false,"dashboardAddr":"127.0.0.1:)" +
                                             std::to_string(port_) + "\"}")
                    .ok());
    std::vector<std::string> args{"-config", base::JoinPath(folder, "config.json"), "-storage",
                                  base::JoinPath(folder, "data")};
    if (noOpen) args.push_back("-no-open");
    return std::make_unique<Program>(
        ORADESK_BINARY, args,
        std::map<std::string, std::string>{{"ORADESK_ENDPOINTS", dir.File("endpoints.json")},
                                           {"XDG_RUNTIME_DIR", dir.File("run")},
                                           {"DISPLAY", display_},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"DBUS_SESSION_BUS_ADDRESS", ""}},
        folder);
  }

  bool Answers() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/api/state");
    return res && res->status == 200;
  }

  void Screenshot(const std::string& name) {
    ASSERT_TRUE(base::MakeDirs(ARTIFACTS_DIR).ok());
    const std::string png = base::JoinPath(ARTIFACTS_DIR, name);
    // xwd gives up when a window goes away under it; the picture is only
    // an artifact, so it is simply taken again.
    testsupport::ProcessResult shot;
    EXPECT_TRUE(Eventually([&] {
      shot = RunProcess("/bin/bash", {"-c",
                                      "set -o pipefail; xwd -silent -root -display \"$0\" | "
                                      "xwdtopnm 2>/dev/null | pnmtopng > \"$1\"",
                                      display_, png});
      return shot.exitCode == 0;
    })) << shot.err;
  }

  testsupport::TempDir dir;
  std::unique_ptr<Program> xvfb_, wm_;
  std::string display_;
  int port_ = 0;
};

TEST_F(WindowTest, OpenFocusReplaceAndLeaveAlone) {
  // First start: one application window with the page's title.
  auto first = Launch("first");
  ASSERT_TRUE(Eventually([&] { return DashboardWindows().size() == 1; }, kWindowWait))
      << first->Err();
  const std::string dashboard = DashboardWindows().front();
  const std::string firstBrowser = OwnerPid(dashboard);
  ASSERT_FALSE(firstBrowser.empty());

  // Another program takes the focus; a second start brings the dashboard
  // back to the front instead of opening another window, and ends with 0.
  Program other("/usr/bin/xlogo", {}, {{"DISPLAY", display_}});
  ASSERT_TRUE(Eventually([&] {
    auto active = ActiveWindow();
    return !active.empty() && active != dashboard;
  }));
  auto second = Launch("second");
  ASSERT_EQ(second->Wait(std::chrono::seconds(30)), std::optional<int>(0)) << second->Err();
  EXPECT_TRUE(Eventually([&] { return ActiveWindow() == dashboard; })) << ActiveWindow();
  EXPECT_EQ(DashboardWindows(), std::vector<std::string>{dashboard});
  Screenshot("dashboard_window.png");

  // A crashed program leaves its window; the next start closes it and opens
  // a fresh one.
  first->Signal(SIGKILL);
  first->Wait(std::chrono::seconds(10));
  auto third = Launch("third");
  ASSERT_TRUE(Eventually([&] { return Answers(); })) << third->Err();
  EXPECT_TRUE(Eventually(
      [&] {
        return testsupport::LogMessages(third->Err())
                   .find("closed 1 orphan dashboard window(s) from previous version\n") !=
               std::string::npos;
      },
      std::chrono::seconds(10)))
      << third->Err();
  // One window again, drawn by a new browser: the old one has gone with
  // its window.
  ASSERT_TRUE(Eventually(
      [&] {
        auto windows = DashboardWindows();
        if (windows.size() != 1) return false;
        std::string owner = OwnerPid(windows.front());
        return !owner.empty() && owner != firstBrowser;
      },
      kWindowWait))
      << third->Err();
  Screenshot("dashboard_window_after_restart.png");

  // Quitting leaves the window: its page says the program has ended, and
  // during an update it follows the new program.
  third->Signal(SIGTERM);
  ASSERT_EQ(third->Wait(std::chrono::seconds(30)), std::optional<int>(0)) << third->Err();
  EXPECT_EQ(DashboardWindows().size(), 1u);

  // With --no-open nothing is closed or opened.
  auto quiet = Launch("quiet", true);
  ASSERT_TRUE(Eventually([&] { return Answers(); })) << quiet->Err();
  EXPECT_THAT(testsupport::LogMessages(quiet->Err()), Not(HasSubstr("orphan")));
  EXPECT_EQ(DashboardWindows().size(), 1u);
}

}  // namespace
