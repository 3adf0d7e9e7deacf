/*
 * Runs one controller: App holds the live settings and at most one Run of the certificate, DDNS,
 * proxy and optional pinhole services, all guarded by mu_. Start goes through three steps.
 * beginStart claims the state under the lock, buildRun creates and starts each service outside the
 * lock, and declareRunning stores the run under the lock unless the start context was cancelled
 * meanwhile. takeDown, behind both Stop and StopForExit, cancels that context under the same lock,
 * then stops and waits on the run and on the start's OneShot, and sets "stopped" unless a newer
 * start has begun. The Force calls and SaveLocalState copy a service pointer under mu_ and act
 * outside it.
 */
#include "desktop/app.h"

#include <utility>

#include "base/files.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "cert/manager.h"
#include "ddns/manager.h"
#include "hysrv/server.h"

namespace desktop {
namespace {

// Gives the listen address's port, or 0 when the address doesn't split or the port doesn't parse.
// An explicit port 0 is accepted and also comes back as 0, so every caller treats 0 as "no usable
// port". For example, "[::]:36712" gives 36712.
std::uint16_t listenPort(const std::string& listen) {
  auto hp = base::SplitHostPortNeedingPort(listen);
  if (!hp.ok()) return 0;
  return base::ParsePort(hp->port, base::PortZero::kAllowed).value_or(0);
}

}  // namespace

// The constructor is private, so make_shared can't reach it; the object is built with new and
// wrapped right away.
std::shared_ptr<App> App::NewApp(std::string cfgPath, std::string storage, desktop::Config cfg,
                                 std::shared_ptr<LogBuf> logs,
                                 std::shared_ptr<UpdaterService> updater, AppOptions options) {
  std::shared_ptr<App> app(new App(std::move(cfgPath), std::move(storage), std::move(cfg),
                                   std::move(logs), std::move(updater), std::move(options)));
  clientstats::GeoLookupFunc geo = app->options_.geoLookup;
  // Without a configured lookup, every client gets an empty GeoInfo, so the store always has a
  // function to call.
  if (!geo) geo = [](const base::Context&, const std::string&) { return clientstats::GeoInfo{}; };
  auto store = clientstats::New(base::JoinPath(app->storage_, "clients.json"), std::move(geo),
                                app->logFunc(), app->options_.storeOptions);
  // A store that fails to open is only logged and stays null. clients() then returns null, and
  // proxyConfig hands null to the proxy.
  if (!store.ok()) {
    app->logs_->Add("clientstats: failed to open store: " + store.error().message() +
                    " (per-client history disabled)");
  } else {
    app->clients_ = *store;
  }
  // The firewall verdict is refreshed in the background for the configured port at creation,
  // before any Start. A portless address skips this step.
  if (std::uint16_t port = listenPort(app->cfg_.Listen); app->options_.firewall && port != 0)
    app->options_.firewall->RefreshInBackground(port);
  return app;
}

App::App(std::string cfgPath, std::string storage, desktop::Config cfg,
         std::shared_ptr<LogBuf> logs, std::shared_ptr<UpdaterService> updater, AppOptions options)
    : cfgPath_(std::move(cfgPath)),
      storage_(std::move(storage)),
      logs_(std::move(logs)),
      updater_(std::move(updater)),
      options_(std::move(options)),
      cfg_(std::move(cfg)) {}

std::function<void(const std::string&)> App::logFunc() const {
  // Services keep this past a Stop that gave up waiting on them, so it holds
  // the ring itself rather than the controller.
  return [logs = logs_](const std::string& line) { logs->Add(line); };
}

desktop::Config App::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

// Both ports are read before cfg_ is replaced. The firewall rule follows only a real change to a
// nonzero port: 36712 to 40000 triggers it, while 36712 to 36712 or to a portless address doesn't.
// The save runs while mu_ is held, so concurrent updates are written in the order they took the
// lock.
base::Status App::UpdateConfig(const desktop::Config& cfg) {
  std::lock_guard lock(mu_);
  const std::uint16_t oldPort = listenPort(cfg_.Listen);
  const std::uint16_t newPort = listenPort(cfg.Listen);
  cfg_ = cfg;
  if (options_.firewall && newPort != 0 && newPort != oldPort)
    options_.firewall->FollowPort(newPort, logFunc());
  return SaveConfig(cfgPath_, cfg_);
}

// beginStart publishes the cancellable context in startCtx_, which is how takeDown reaches it. The
// ScopeExit is armed only after a successful claim, and from then on it runs endStart on every
// return, closing the OneShot a waiting Stop holds.
base::Status App::Start() {
  base::Context startCtx = base::Context::Background().WithCancel();
  auto cfg = beginStart(startCtx);
  if (!cfg.ok()) return cfg.error();
  base::ScopeExit startEnd([this] { endStart(); });
  logs_->Add("starting...");
  auto run = std::make_unique<Run>(Run::Waits{options_.stopWait, options_.pinholeWait});
  if (auto built = buildRun(startCtx, *cfg, *run); !built.ok()) return built;
  return declareRunning(startCtx, *cfg, std::move(run));
}

base::Result<desktop::Config> App::beginStart(const base::Context& startCtx) {
  std::lock_guard lock(mu_);
  // The "starting" test alone would miss a start whose state a Stop has already set to "stopped"
  // while the start is still unwinding. startEnded_ covers that case until the start reaches
  // endStart.
  if (state_ == "running" || state_ == "starting" || startEnded_) {
    return base::Error("already running", base::ErrorKind::kAlreadyRunning);
  }
  // Incomplete settings put the controller into "error" without claiming a start. No OneShot is
  // created and no ScopeExit is armed, so endStart never runs for this attempt.
  auto problems = cfg_.Validate();
  if (!problems.empty()) {
    std::string text = IncompleteSettingsText(problems);
    state_ = "error";
    stateErr_ = text;
    return base::Error(text, base::ErrorKind::kInvalidArgument);
  }
  state_ = "starting";
  stateErr_.clear();
  // Stored under the lock, so any Stop from this point on finds this start and cancels it.
  startCtx_ = startCtx;
  // A fresh OneShot for each start lets takeDown tell its own start from a later one by comparing
  // pointers.
  startEnded_ = std::make_shared<base::OneShot>();
  return cfg_;
}

base::Status App::buildRun(const base::Context& startCtx, const desktop::Config& cfg, Run& run) {
  // Order matters here. The certificate service starts first and may block through an issuance.
  // The proxy's config captures that service for TLS, and the pinhole asks the DDNS service for
  // the current address, so both must exist before those steps. Every failure goes through
  // failStart, which stops whatever run already holds.
  auto cert = options_.services->NewCert(certConfig(cfg));
  // The prefix is empty here, so the factory's error text stands alone in stateErr_.
  if (!cert.ok()) return failStart(startCtx, run, "", cert.error());
  run.AddCert(*cert);
  if (auto started = run.cert()->Start(startCtx); !started.ok())
    return failStart(startCtx, run, "cert: ", started.error());

  // DDNS creation has no failure path; it is started before the proxy is even constructed.
  run.StartDDNS(options_.services->NewDDNS(ddnsConfig(cfg)));
  auto proxy = options_.services->NewProxy(proxyConfig(cfg, run.cert()));
  if (!proxy.ok()) return failStart(startCtx, run, "hysteria init: ", proxy.error());

  const std::uint16_t port = listenPort(cfg.Listen);
  // Refreshed synchronously here, unlike at creation, so the verdict matches the port this run
  // will listen on.
  if (options_.firewall && port != 0) options_.firewall->Refresh(port);
  // Only while the proxy runs: an open pinhole with nothing behind it
  // would be a hole for no purpose.
  if (cfg.UPnPPinhole && port != 0) {
    // The lambda holds the DDNS service by shared_ptr and reads its current IP on every call.
    run.StartPinhole(options_.services->NewPinhole(
        port, [ddns = run.ddns()] { return ddns->State().CurrentIP; }, logFunc()));
  }
  // The proxy starts last, once every service it relies on is in run.
  run.StartProxy(*proxy, logFunc());
  return base::Ok();
}

cert::Config App::certConfig(const desktop::Config& cfg) const {
  cert::Config certCfg;
  certCfg.Domain = cfg.FQDN();
  certCfg.Email = cfg.Email;
  certCfg.DNSPodToken = cfg.DNSPodToken;
  // The directory is joined with a literal "/", while the JSON files use JoinPath.
  certCfg.StorageDir = storage_ + "/acme";
  certCfg.Staging = cfg.ACMEStaging;
  certCfg.OnEvent = logFunc();
  return certCfg;
}

ddns::Config App::ddnsConfig(const desktop::Config& cfg) const {
  ddns::Config ddnsCfg;
  ddnsCfg.Zone = cfg.Zone;
  ddnsCfg.Subdomain = cfg.Subdomain;
  ddnsCfg.DNSPodToken = cfg.DNSPodToken;
  // The DDNS interval comes from AppOptions (60 s by default), not from the operator's settings.
  ddnsCfg.Interval = options_.ddnsInterval;
  return ddnsCfg;
}

hysrv::Config App::proxyConfig(const desktop::Config& cfg,
                               std::shared_ptr<CertService> cert) const {
  hysrv::Config proxyCfg;
  proxyCfg.listenAddr = cfg.Listen;
  proxyCfg.password = cfg.Password;
  // The lambda owns a shared_ptr to the certificate service, so the proxy can look up certificates
  // by server name for as long as it keeps this function.
  proxyCfg.getCertificate = [cert = std::move(cert)](const std::string& serverName) {
    return cert->GetCertificate(serverName);
  };
  proxyCfg.masqUrl = cfg.MasqURL;
  proxyCfg.onEvent = logFunc();
  proxyCfg.statsPath = base::JoinPath(storage_, "stats.json");
  // May be null when clients.json failed to open in NewApp.
  proxyCfg.clientStats = clients_;
  proxyCfg.protectedAddrs = options_.protectedAddrs;
  proxyCfg.targets.allowLan = cfg.AllowLan;
  return proxyCfg;
}

base::Status App::declareRunning(const base::Context& startCtx, const desktop::Config& cfg,
                                 std::unique_ptr<Run> run) {
  // Stored and declared running in one step, so a Stop either finds the
  // whole run or has already ended this start.
  {
    std::lock_guard lock(mu_);
    // This is checked under the same mu_ that takeDown holds while it takes run_ and cancels, so
    // exactly one of them ends up owning the run. If the context isn't done, run_ takes it; if it
    // is done, run stays here.
    if (!startCtx.Done()) {
      run_ = std::move(run);
      startedAt_ = base::Now();
      state_ = "running";
      stateErr_.clear();
    }
  }
  // The move above leaves run null on success, so it is non-null only when the cancellation won.
  if (run) {
    // Not stored: the Stop found none of it, so it ends here.
    run->Stop();
    // Waits at most cleanupWait from now for the services to finish.
    run->Wait(std::chrono::steady_clock::now() + options_.cleanupWait);
    return base::Error("stopped while starting", base::ErrorKind::kCancelled);
  }
  logs_->Addf("listening on UDP %s as %s", cfg.Listen.c_str(), cfg.FQDN().c_str());
  return base::Ok();
}

base::Error App::failStart(const base::Context& startCtx, Run& run, const std::string& prefix,
                           const base::Error& err) {
  // Whatever was set up before the failure, by the certificate manager's
  // start too, must not linger.
  run.Stop();
  std::lock_guard lock(mu_);
  // The failure a Stop caused is no fault of the settings, and the state
  // is Stop's to set.
  if (startCtx.Done()) return base::Error("stopped while starting", base::ErrorKind::kCancelled);
  // The state text is the prefix plus the error's message; for example, a certificate start
  // failure reads "cert: " followed by that message.
  state_ = "error";
  stateErr_ = prefix + err.message();
  return err;
}

// Closing the OneShot wakes a takeDown waiting on this start. Resetting both fields lets
// beginStart accept the next start. This runs only through Start's ScopeExit, after a successful
// beginStart, so startEnded_ is non-null here.
void App::endStart() {
  std::lock_guard lock(mu_);
  startEnded_->Close();
  startEnded_.reset();
  startCtx_.reset();
}

void App::Stop() {
  takeDown();
}

// The released pointer is discarded, so the stopped Run's destructor never runs.
void App::StopForExit() {
  (void)takeDown().release();
}

// Takes run_ and a copy of startEnded_ under the lock, then does all the stopping and waiting
// outside it, so Snapshot and the other locked calls stay responsive meanwhile.
std::unique_ptr<Run> App::takeDown() {
  std::unique_ptr<Run> run;
  std::shared_ptr<base::OneShot> startEnded;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
    // Under the lock, so that a start either sees it before it stores its
    // run or has stored it for the line above to take.
    if (startCtx_) startCtx_->Cancel();
    startEnded = startEnded_;
  }
  if (run) run->Stop();

  // An issuance under way (a start's, a renewal, a forced one) ends with
  // its challenge records removed; a quit must not cut that short.
  const auto cleanupDeadline = std::chrono::steady_clock::now() + options_.cleanupWait;
  // Both waits share one deadline. With cleanupWait at 12 s, a start that takes 9 s to end leaves
  // the run 3 s. A deadline already past gives a non-positive wait.
  if (startEnded) startEnded->WaitFor(cleanupDeadline - std::chrono::steady_clock::now());
  if (run) run->Wait(cleanupDeadline);
  {
    std::lock_guard lock(mu_);
    // A start that began after the run was taken is not this Stop's to
    // overrule.
    if (!startEnded_ || startEnded_ == startEnded) {
      startedAt_ = base::kZeroTime;
      state_ = "stopped";
      stateErr_.clear();
    }
  }
  logs_->Add("stopped");
  // Stop lets the returned run be destroyed on return; StopForExit releases it instead.
  return run;
}

void App::SaveLocalState() {
  std::shared_ptr<ProxyHost> proxy;
  {
    std::lock_guard lock(mu_);
    // Only the proxy pointer is copied under the lock; the totals are saved outside it.
    if (run_) proxy = run_->proxy();
  }
  if (proxy) proxy->SaveTotals();
  if (!clients_) return;
  // Close's result is what gets reported as the client-history save; a failure is logged, not
  // returned.
  if (auto saved = clients_->Close(); !saved.ok())
    logs_->Add("save client history: " + saved.error().message());
}

// The DDNS service is copied under the lock, and the shared_ptr keeps it alive through the update
// even if a Stop runs concurrently. The update runs under the caller's ctx.
base::Status App::ForceDDNS(const base::Context& ctx) {
  std::shared_ptr<DDNSService> ddns;
  {
    std::lock_guard lock(mu_);
    if (run_) ddns = run_->ddns();
  }
  if (!ddns) return base::Error("ddns not running");
  return ddns->ForceUpdate(ctx);
}

base::Status App::ForceCertReissue() {
  std::shared_ptr<CertService> cert;
  {
    std::lock_guard lock(mu_);
    if (run_) cert = run_->cert();
  }
  if (!cert) return base::Error("cert manager not running");
  return cert->ForceIssue();
}

base::Status App::AllowFirewall() {
  if (!options_.firewall) return base::Error("firewall control is not available on this system");
  // Config() takes mu_ itself, so the firewall step runs without the lock held.
  std::uint16_t port = listenPort(Config().Listen);
  if (port == 0) return base::Error("firewall: the listen address has no port");
  return options_.firewall->Allow(port);
}

// Everything, including each service's State, is read while mu_ is held. A stored run has passed
// every step of buildRun, so proxy, cert and ddns are all present; only the pinhole may be
// missing.
StateSnapshot App::Snapshot() const {
  std::lock_guard lock(mu_);
  StateSnapshot s;
  s.State = state_;
  s.Err = stateErr_;
  s.FQDN = cfg_.FQDN();
  s.Listen = cfg_.Listen;
  s.StartedAt = startedAt_;
  if (run_) {
    s.Stats = run_->proxy()->Stats();
    s.Cert = run_->cert()->State();
    s.DDNS = run_->ddns()->State();
    s.Reach.Proxy = run_->proxy()->Reach();
    if (run_->pinhole()) s.Reach.Pinhole = run_->pinhole()->State();
  }
  if (updater_) s.Updater = updater_->State();
  s.Reach.PinholeWanted = cfg_.UPnPPinhole;
  // The verdict uses the configured port, even when no run is active.
  if (options_.firewall) s.Reach.Firewall = options_.firewall->Verdict(listenPort(cfg_.Listen));
  return s;
}

}  // namespace desktop
