#include "desktop/desktop_shell.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/detached_thread.h"
#include "base/product.h"
#include "platform/fatal.h"
#include "platform/instance_guard.h"
#include "platform/process_cleanup.h"
#include "platform/window.h"

namespace desktop {
namespace {

std::string DashboardUrl(const std::string& addr) {
  return "http://" + addr;
}

}  // namespace

std::function<void()> TakeSingleInstance(const StartupResult& startup) {
  const platform::InstanceIdentity identity{base::kMutexName, base::kImageName, startup.dataDir};
  const std::string addr = startup.config.DashboardAddr;
  platform::InstanceSteps steps;
  // The steps capture `identity` and `addr` by reference, so they are valid only while
  // SettleSingleInstance runs within this call.
  steps.acquire = [&] { return platform::AcquireSingleInstance(identity); };
  steps.probeExisting = [&] { return platform::ProbeExisting(addr, base::kAppTag); };
  steps.killZombies = [&] {
    return platform::KillZombieProcesses(identity, platform::CurrentProcessId());
  };
  steps.showExisting = [&] { ShowDashboardWindow(addr); };
  steps.pause = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };

  auto outcome = platform::SettleSingleInstance(steps, startup.noOpen);
  switch (outcome.kind) {
    case platform::InstanceOutcome::Kind::kHandOver:
      // std::_Exit skips destructors and stdio's own flushing, so the message is flushed by hand
      // first.
      std::fprintf(stderr, "already running; its dashboard: %s\n", DashboardUrl(addr).c_str());
      std::fflush(stderr);
      std::_Exit(0);
    case platform::InstanceOutcome::Kind::kFatal:
      platform::Fatal(base::kFatalCaption, outcome.fatalText);
    case platform::InstanceOutcome::Kind::kRun:
      break;
  }
  return outcome.release;
}

void ShowDashboardWindow(const std::string& dashboardAddr) {
  if (!platform::FocusWindowByTitleSubstring(base::kWindowTitle)) {
    platform::OpenDashboardWindow(DashboardUrl(dashboardAddr), base::kWindowWidth,
                                  base::kWindowHeight);
  }
}

void OpenDashboardAtStart(const std::string& dashboardAddr, bool noOpen, LogBuf& logs) {
  if (noOpen) return;
  // Windows are matched by a title substring, so this closes any window whose title contains the
  // product's window title.
  int closed = platform::CloseAllWindowsByTitleSubstring(base::kWindowTitle);
  if (closed > 0) {
    logs.Addf("closed %d orphan dashboard window(s) from previous version", closed);
    // Gives the closed windows a moment to go before the new one opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  platform::OpenDashboardWindow(DashboardUrl(dashboardAddr), base::kWindowWidth,
                                base::kWindowHeight);
}

void RunTrayUntilQuit(const TrayMenuDeps& deps, std::function<void()> onSessionEnd) {
  // Never destroyed: the quit watcher may still be inside Quit when Run
  // returns, and the process ends right after the shutdown anyway.
  auto* tray = new platform::Tray();
  // This watcher is what ends tray->Run: once the quit signal fires, it asks the tray to quit from
  // outside the tray's thread.
  base::StartDetachedThread([quit = deps.quit, tray] {
    quit->Wait();
    tray->Quit();
  });
  platform::TrayConfig config = BuildTrayMenu(deps);
  config.onSessionEnd = [quit = deps.quit, onSessionEnd = std::move(onSessionEnd)] {
    // Closing the quit signal first lets the watcher and everyone else waiting on it see the
    // shutdown before the orderly steps run.
    quit->Close();
    onSessionEnd();
  };
  tray->Run(config);
}

LogBuf::Echo StderrEcho() {
  return [](const LogEntry& entry) {
    // "2006-01-02T15:04:05..." in local time, shown as "2006-01-02 15:04:05".
    std::string when = base::FormatRfc3339(entry.Time).substr(0, 19);
    // Index 10 is the 'T' between date and time; the size check keeps a shorter text from being
    // written past its end.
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
