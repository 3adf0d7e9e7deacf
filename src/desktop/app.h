#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "clientstats/store.h"
#include "desktop/config.h"
#include "desktop/logbuf.h"
#include "desktop/services.h"

namespace desktop {

// What "/api/state" serves. The members are the services' own JSON forms.
struct StateSnapshot {
  std::string State;
  std::string Err;
  std::string FQDN;
  std::string Listen;
  base::json::OrderedJson Stats;
  base::json::OrderedJson Cert;
  base::json::OrderedJson DDNS;
  base::Time StartedAt = base::kZeroTime;
  base::json::OrderedJson Updater;

  base::json::OrderedJson ToJson() const;
};

struct AppOptions {
  std::shared_ptr<ServiceFactory> services;
  // Location lookup handed to the client session store.
  clientstats::GeoLookupFunc geoLookup;
  clientstats::Options storeOptions;
  std::chrono::steady_clock::duration ddnsInterval = std::chrono::seconds(60);
  // How long Stop waits for the proxy's run task after closing it.
  std::chrono::steady_clock::duration stopWait = std::chrono::seconds(3);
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
  // the new settings live. Running services keep theirs until the next Start.
  base::Status UpdateConfig(const desktop::Config& cfg);

  // Blocks through a whole first certificate issuance when there is none.
  base::Status Start();
  void Stop();
  base::Status ForceDDNS(const base::Context& ctx);
  base::Status ForceCertReissue();
  StateSnapshot Snapshot() const;

  // Both fixed at creation; either may be null.
  const std::shared_ptr<UpdaterService>& updater() const { return updater_; }
  const std::shared_ptr<clientstats::Store>& clients() const { return clients_; }

 private:
  App(std::string cfgPath, std::string storage, desktop::Config cfg, std::shared_ptr<LogBuf> logs,
      std::shared_ptr<UpdaterService> updater, AppOptions options);

  void setState(const std::string& state, const std::string& err);
  EventFunc logFunc() const;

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
  std::shared_ptr<ProxyHost> hy_;
  std::shared_ptr<base::OneShot> hyDone_;
  std::shared_ptr<CertService> cert_;
  std::shared_ptr<DDNSService> ddns_;
  base::Context ddnsCtx_ = base::Context::Background();
  bool ddnsRunning_ = false;
  // A Stop during a start leaves the state "stopped" while that start goes
  // on building; a second start then would race it for the same socket and
  // certificate files, and the loser's services would escape every Stop.
  bool startInFlight_ = false;
  base::Time startedAt_ = base::kZeroTime;
};

}  // namespace desktop
