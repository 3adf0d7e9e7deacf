#include "desktop/desktop_shell.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/detached_thread.h"
#include "base/product.h"
#include "dashutil/fatal.h"
#include "dashutil/instance_guard.h"
#include "dashutil/process_cleanup.h"
#include "dashutil/window.h"

namespace desktop {
namespace {

std::string DashboardUrl(const std::string& addr) {
  return "http://" + addr;
}

}  // namespace

std::function<void()> TakeSingleInstance(const StartupResult& startup) {
  const dashutil::InstanceIdentity identity{base::kMutexName, base::kImageName, startup.dataDir};
  const std::string addr = startup.config.DashboardAddr;
  dashutil::InstanceSteps steps;
  steps.acquire = [&] { return dashutil::AcquireSingleInstance(identity); };
  steps.probeExisting = [&] { return dashutil::ProbeExisting(addr, base::kAppTag); };
  steps.killZombies = [&] {
    return dashutil::KillZombieProcesses(identity, dashutil::CurrentProcessId());
  };
  steps.showExisting = [&] { ShowDashboardWindow(addr); };
  steps.pause = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };

  auto outcome = dashutil::SettleSingleInstance(steps, startup.noOpen);
  switch (outcome.kind) {
    case dashutil::InstanceOutcome::Kind::kHandOver:
      std::fprintf(stderr, "already running; its dashboard: %s\n", DashboardUrl(addr).c_str());
      std::fflush(stderr);
      std::_Exit(0);
    case dashutil::InstanceOutcome::Kind::kFatal:
      dashutil::Fatal(base::kFatalCaption, outcome.fatalText);
    case dashutil::InstanceOutcome::Kind::kRun:
      break;
  }
  return outcome.release;
}

void ShowDashboardWindow(const std::string& dashboardAddr) {
  if (!dashutil::FocusWindowByTitleSubstring(base::kWindowTitle)) {
    dashutil::OpenDashboardWindow(DashboardUrl(dashboardAddr), base::kWindowWidth,
                                  base::kWindowHeight);
  }
}

void OpenDashboardAtStart(const std::string& dashboardAddr, bool noOpen, LogBuf& logs) {
  if (noOpen) return;
  int closed = dashutil::CloseAllWindowsByTitleSubstring(base::kWindowTitle);
  if (closed > 0) {
    logs.Addf("closed %d orphan dashboard window(s) from previous version", closed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  dashutil::OpenDashboardWindow(DashboardUrl(dashboardAddr), base::kWindowWidth,
                                base::kWindowHeight);
}

void RunTrayUntilQuit(const TrayMenuDeps& deps, std::function<void()> onSessionEnd) {
  // Never destroyed: the quit watcher may still be inside Quit when Run
  // returns, and the process ends right after the shutdown anyway.
  auto* tray = new dashutil::Tray();
  base::StartDetachedThread([quit = deps.quit, tray] {
    quit->Wait();
    tray->Quit();
  });
  dashutil::TrayConfig config = BuildTrayMenu(deps);
  config.onSessionEnd = [quit = deps.quit, onSessionEnd = std::move(onSessionEnd)] {
    quit->Close();
    onSessionEnd();
  };
  tray->Run(config);
}

LogBuf::Echo StderrEcho() {
  return [](const LogEntry& entry) {
    // "2006-01-02T15:04:05..." in local time, shown as "2006-01-02 15:04:05".
    std::string when = base::FormatRfc3339(entry.Time).substr(0, 19);
    if (when.size() > 10) when[10] = ' ';
    std::fprintf(stderr, "%s %s\n", when.c_str(), entry.Msg.c_str());
    std::fflush(stderr);
  };
}

void AnnounceDashboard(const std::string& dashboardAddr) {
  std::fprintf(stderr, "dashboard: %s\n", DashboardUrl(dashboardAddr).c_str());
  std::fflush(stderr);
}

}  // namespace desktop
