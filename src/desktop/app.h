#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "clientstats/store.h"
#include "desktop/config.h"
#include "desktop/firewall_watch.h"
#include "desktop/logbuf.h"
#include "desktop/run.h"
#include "desktop/services.h"
#include "platform/firewall.h"

namespace desktop {

// Whether clients from outside get through, and what was done about it.
struct ReachSnapshot {
  hysrv::ReachStats Proxy;
  // The router's pinhole while one is kept; otherwise only whether the
  // settings ask for one.
  std::optional<upnp::State> Pinhole;
  bool PinholeWanted = false;
  // Absent where the program cannot ask the firewall.
  std::optional<platform::FirewallVerdict> Firewall;
};

// The controller's state as "/api/state" shows it. A service that is not
// running shows its record's zero value.
struct StateSnapshot {
  std::string State;
  std::string Err;
  std::string FQDN;
  std::string Listen;
  hysrv::Stats Stats;
  cert::State Cert;
  ddns::State DDNS;
  base::Time StartedAt = base::kZeroTime;
  std::optional<updater::State> Updater;  // absent without an updater
  ReachSnapshot Reach;
};

struct AppOptions {
  std::shared_ptr<ServiceFactory> services;
  // Location lookup handed to the client session store.
  clientstats::GeoLookupFunc geoLookup;
  clientstats::Options storeOptions;
  std::chrono::steady_clock::duration ddnsInterval = std::chrono::seconds(60);
  // How long Stop waits for the proxy's run task after closing it.
  std::chrono::steady_clock::duration stopWait = std::chrono::seconds(3);
  // How long Stop waits for a start or a certificate issuance under way to
  // end: they take their challenge records down on the way out, which the
  // ACME client bounds at 10 s. Together with the proxy's wait and the
  // dashboard's shutdown it stays inside the 25 s shutdown watchdog.
  std::chrono::steady_clock::duration cleanupWait = std::chrono::seconds(12);
  // How long Stop waits for the router to take the pinhole down; each of
  // its requests gives up after a few seconds.
  std::chrono::steady_clock::duration pinholeWait = std::chrono::seconds(8);
  // The system firewall's verdict and allow step; null where the program
  // cannot ask the firewall (Linux).
  std::shared_ptr<FirewallWatch> firewall;
  // Addresses the proxy must refuse as targets (the dashboard's own).
  std::vector<std::string> protectedAddrs;
};

// Owns the live settings and one run of the services at a time.
class App {
 public:
  // Opens clients.json in the data directory; without it the controller
  // simply keeps no client history.
  static std::shared_ptr<App> NewApp(std::string cfgPath, std::string storage, desktop::Config cfg,
                                     std::shared_ptr<LogBuf> logs,
                                     std::shared_ptr<UpdaterService> updater, AppOptions options);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  desktop::Config Config() const;
  // Replaces the live settings and saves them; a failed save still leaves
  // the new settings live. Running services keep theirs until the next Start;
  // the firewall rule follows a new listen port at once.
  base::Status UpdateConfig(const desktop::Config& cfg);

  // Blocks through a whole first certificate issuance when there is none.
  // A Stop meanwhile ends it: the start then returns an error and leaves
  // the state to Stop.
  base::Status Start();
  // Ends the run, or the start under way, and waits (bounded) for what it
  // set up outside, such as challenge records, to be taken down.
  void Stop();
  // Stop, for a process about to end: the stopped services' objects are
  // left to the process's end instead of taken apart. That would only add
  // time, and under wine taking the proxy apart has been seen to leave the
  // process heap locked for good.
  void StopForExit();
  // Writes what exists only on this machine (the client history, the
  // proxy's lifetime totals; the settings are written when they change)
  // and stops nothing. Failures are logged.
  void SaveLocalState();
  base::Status ForceDDNS(const base::Context& ctx);
  base::Status ForceCertReissue();
  // Asks the user for administrator rights and lets the listen port
  // through the system firewall.
  base::Status AllowFirewall();
  StateSnapshot Snapshot() const;

  // Both fixed at creation; either may be null.
  const std::shared_ptr<UpdaterService>& updater() const { return updater_; }
  const std::shared_ptr<clientstats::Store>& clients() const { return clients_; }

 private:
  App(std::string cfgPath, std::string storage, desktop::Config cfg, std::shared_ptr<LogBuf> logs,
      std::shared_ptr<UpdaterService> updater, AppOptions options);

  // Claims the controller for a start and returns the settings it runs
  // with; refuses a second start and incomplete settings.
  base::Result<desktop::Config> beginStart(const base::Context& startCtx);
  // Builds the services into `run` one by one, taking it down again when a
  // step fails.
  base::Status buildRun(const base::Context& startCtx, const desktop::Config& cfg, Run& run);
  cert::Config certConfig(const desktop::Config& cfg) const;
  ddns::Config ddnsConfig(const desktop::Config& cfg) const;
  hysrv::Config proxyConfig(const desktop::Config& cfg, std::shared_ptr<CertService> cert) const;
  // Hands the built run over to the controller, or takes it down when a
  // Stop ended the start meanwhile.
  base::Status declareRunning(const base::Context& startCtx, const desktop::Config& cfg,
                              std::unique_ptr<Run> run);
  // Takes down what `run` holds and sets the state of a failed start,
  // unless a Stop ended that start.
  base::Error failStart(const base::Context& startCtx, Run& run, const std::string& prefix,
                        const base::Error& err);
  void endStart();
  // Stop's work; hands back the stopped run, which the caller may destroy.
  std::unique_ptr<Run> takeDown();
  std::function<void(const std::string&)> logFunc() const;

  const std::string cfgPath_;
  const std::string storage_;
  const std::shared_ptr<LogBuf> logs_;
  const std::shared_ptr<UpdaterService> updater_;
  std::shared_ptr<clientstats::Store> clients_;
  const AppOptions options_;

  mutable std::mutex mu_;
  desktop::Config cfg_;
  std::string state_ = "stopped";
  std::string stateErr_;
  std::unique_ptr<Run> run_;  // present while running
  // The start under way, if any: Stop cancels its context, which ends a
  // certificate issuance in progress, and waits for its end signal. Should
  // that wait run out, a new start is still refused until this one has
  // ended, so two runs never race for the socket and certificate files.
  std::optional<base::Context> startCtx_;
  std::shared_ptr<base::OneShot> startEnded_;
  base::Time startedAt_ = base::kZeroTime;
};

}  // namespace desktop
