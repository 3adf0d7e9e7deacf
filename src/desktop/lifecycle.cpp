#include "desktop/lifecycle.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/build_info.h"
#include "base/context.h"
#include "base/detached_thread.h"
#include "base/files.h"
#include "base/product.h"
#include "base/signal.h"
#include "clientstats/store.h"
#include "desktop/app.h"
#include "desktop/dashboard.h"
#include "desktop/dashboard_server.h"
#include "desktop/desktop_shell.h"
#include "desktop/logbuf.h"
#include "desktop/production.h"
#include "platform/end_process.h"
#include "platform/executable_dir.h"
#include "platform/fatal.h"
#include "platform/quit_signals.h"
#include "platform/window.h"
#include "updater/updater.h"

namespace desktop {
namespace {

// The way out once something asked for it: the local files first, then the
// stop and, after a quit, the tidying up; 2 s for the network when the
// session ends.
class Shutdown {
 public:
  struct Parts {
    std::shared_ptr<App> app;
    DashboardServer* server = nullptr;
    base::Context updaterCtx;
    std::function<void()> releaseGuard;
    std::shared_ptr<LogBuf> logs;
  };

  Shutdown(Parts parts, const LifecycleOptions& options)
      : parts_(std::move(parts)), options_(options) {}

  [[noreturn]] void Run(bool sessionEnding) {
    parts_.logs->Add("shutting down...");
    base::StartDetachedThread([delay = options_.watchdog] {
      std::this_thread::sleep_for(delay);
      platform::EndProcessNow(2);
    });
    // Written before anything is taken down, so a step that hangs cannot
    // cost the client history or the totals.
    parts_.app->SaveLocalState();
    stopThenEnd(sessionEnding);
  }

 private:
  // The stop and the tidying up after it run on a thread made before
  // anything is taken down; this thread only waits and then ends the
  // process. Under wine, the heap has been seen to stay locked for good
  // once the proxy's threads have ended, so that anything allocating after
  // the stop, a thread's start included, could hang the way out.
  [[noreturn]] void stopThenEnd(bool sessionEnding) {
    auto stopped = std::make_shared<base::OneShot>();
    auto tidied = std::make_shared<base::OneShot>();
    // A signal's lock and condition are set up at their first use, which
    // allocates (winpthreads); once the heap is stuck, the first wait on
    // `tidied` never returned. Used once here, the waits below need no heap.
    (void)stopped->WaitFor(std::chrono::seconds(0));
    (void)tidied->WaitFor(std::chrono::seconds(0));
    base::StartDetachedThread(
        [parts = parts_, stopped, tidied, sessionEnding, wait = options_.httpShutdown] {
          parts.app->StopForExit();
          stopped->Close();
          if (!sessionEnding) TidyUp(parts, wait);
          tidied->Close();
        });
    if (sessionEnding) {
      // The network clean-up (the proxy's clients, the router's pinhole,
      // whose lease runs out by itself anyway) gets what is left before
      // Windows ends the program.
      stopped->WaitFor(options_.sessionEndCleanup);
      endProcess(0);
    }
    stopped->Wait();  // bounded by the watchdog
    // Tidying up for a process that ends anyway: the disconnects in the
    // history (written whole before the stop), the dashboard's last
    // answers, the single-instance guard.
    tidied->WaitFor(options_.httpShutdown + std::chrono::seconds(1));
    endProcess(0);
  }

  static void TidyUp(const Parts& parts, std::chrono::steady_clock::duration httpShutdown) {
    if (parts.app->clients()) (void)parts.app->clients()->Close();
    parts.updaterCtx.Cancel();
    parts.server->Shutdown(httpShutdown);
    if (parts.releaseGuard) parts.releaseGuard();
  }

  [[noreturn]] static void endProcess(int status) {
    // Tasks still running (a proxy that did not close in time, request
    // threads) end with the process; running destructors under them would
    // only invite a crash on the way out. Nothing is left to flush: every
    // line was flushed as it was written.
    platform::EndProcessNow(status);
  }

  Parts parts_;
  const LifecycleOptions& options_;
};

}  // namespace

void RunProgram(const StartupResult& startup, const LifecycleOptions& options) {
#ifndef _WIN32
  // A peer that goes away mid-answer must not kill the program.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const Config& cfg = startup.config;
  std::function<void()> releaseGuard = TakeSingleInstance(startup);

  // SIGINT and SIGTERM end the program the same way as a quit request. On
  // Windows the end of the session is held a little longer than the
  // watchdog's time, so the watchdog ends the process first.
  platform::QuitSignals signals;
  const std::shared_ptr<base::OneShot>& quit = signals.quit;
  platform::WatchQuitSignals(signals, options.watchdog + std::chrono::seconds(5));

  AnnounceDashboard(cfg.DashboardAddr);
  auto logs = std::make_shared<LogBuf>(500, StderrEcho());
  platform::SetWindowNoticeSink([logs](const std::string& line) { logs->Add(line); });
  logs->Addf("starting %s v%s, config=%s storage=%s", base::kLogName, base::kVersion,
             startup.configPath.c_str(), startup.dataDir.c_str());

  auto endpoints = ProgramEndpoints();
  if (!endpoints.ok()) platform::Fatal(base::kFatalCaption, endpoints.error().message());

  auto logLine = [logs](const std::string& line) { logs->Add(line); };
  std::shared_ptr<updater::Service> updaterService =
      updater::Service::New(base::kAppTag, base::kVersion, startup.dataDir, logLine,
                            updater::Options::FromEndpoints(*endpoints));

  AppOptions appOptions;
  appOptions.services = NewProductionServices(*endpoints);
  appOptions.geoLookup = clientstats::LookupIPAPI(*endpoints);
  appOptions.protectedAddrs = {cfg.DashboardAddr};
  auto exe = platform::executablePath();
  const std::string self = exe.ok() ? *exe : base::kImageName;
  if (FirewallAccess firewall = ProgramFirewall(*endpoints, self); firewall.api) {
    appOptions.firewall = std::make_shared<FirewallWatch>(
        std::move(firewall.api), self, [run = firewall.runAsAdmin](std::uint16_t port) {
          return run({kAllowFirewallFlag, std::to_string(port)});
        });
  }
  auto app = App::NewApp(startup.configPath, startup.dataDir, cfg, logs,
                         WrapUpdater(updaterService), std::move(appOptions));

  // Owned for the rest of the process: request threads may outlive a
  // shutdown that timed out.
  auto dashboardQuit = quit;
  if (endpoints->ignoreQuit) {
    // Nothing waits on this one: quit requests and the quit after an update
    // are answered as usual and change nothing.
    dashboardQuit = std::make_shared<base::OneShot>();
    logs->Add("test switch: the dashboard's quit requests are ignored");
  }
  auto* dashboard = new Dashboard(app, logs, dashboardQuit);
  auto* server = new DashboardServer(*dashboard, cfg.DashboardAddr);
  logs->Add("dashboard on http://" + cfg.DashboardAddr);
  if (auto listened = server->Listen(); !listened.ok()) {
    platform::Fatal(
        base::kFatalCaption,
        "dashboard listen on " + cfg.DashboardAddr + ":\n" + listened.error().message() +
            "\n\n端口可能已被占用 — 检查是不是已经有一个进程在跑，或者改 config.json 的 "
            "dashboardAddr。");
  }

  OpenDashboardAtStart(cfg.DashboardAddr, startup.noOpen, *logs);

  if (cfg.AutoStart && cfg.Validate().empty()) {
    base::StartDetachedThread([app, logs] {
      if (auto started = app->Start(); !started.ok()) {
        logs->Add("auto-start failed: " + started.error().message());
      }
    });
  } else if (!cfg.Validate().empty()) {
    logs->Add("配置未完成，请在 dashboard 填写后点 Start");
  }

  base::Context updaterCtx = base::Context::Background().WithCancel();
  updaterService->StartBackground(updaterCtx, options.updaterFirstCheck, options.updaterInterval);

  Shutdown shutdown({app, server, updaterCtx, releaseGuard, logs}, options);

  // The tray (or, without one, a plain wait) holds the main thread until
  // something asks the program to quit: the tray's menu, the dashboard, a
  // signal.
  TrayMenuDeps tray;
  tray.updater = updaterService;
  tray.logs = logs;
  tray.quit = quit;
  tray.showDashboard = [addr = cfg.DashboardAddr] { ShowDashboardWindow(addr); };
  RunTrayUntilQuit(tray, [&] {
    signals.sessionEnd->Close();
    shutdown.Run(true);
  });
  shutdown.Run(signals.sessionEnd->IsClosed());
}

}  // namespace desktop
