#include "desktop/app.h"

#include <utility>

#include "base/detached_thread.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "cert/manager.h"
#include "ddns/manager.h"
#include "hysrv/server.h"

namespace desktop {
namespace {

std::uint16_t listenPort(const std::string& listen) {
  auto hp = base::SplitHostPortNeedingPort(listen);
  if (!hp.ok()) return 0;
  return base::ParsePort(hp->port, base::PortZero::kAllowed).value_or(0);
}

}  // namespace

base::json::OrderedJson StateSnapshot::ToJson() const {
  base::json::OrderedJson j;
  j["state"] = State;
  if (!Err.empty()) j["err"] = Err;
  j["fqdn"] = FQDN;
  j["listen"] = Listen;
  j["stats"] = Stats;
  j["cert"] = Cert;
  j["ddns"] = DDNS;
  j["startedAt"] = base::FormatRfc3339(StartedAt);
  j["updater"] = Updater;
  j["reach"] = Reach;
  return j;
}

std::shared_ptr<App> App::NewApp(std::string cfgPath, std::string storage, desktop::Config cfg,
                                 std::shared_ptr<LogBuf> logs,
                                 std::shared_ptr<UpdaterService> updater, AppOptions options) {
  std::shared_ptr<App> app(new App(std::move(cfgPath), std::move(storage), std::move(cfg),
                                   std::move(logs), std::move(updater), std::move(options)));
  clientstats::GeoLookupFunc geo = app->options_.geoLookup;
  if (!geo) geo = [](const base::Context&, const std::string&) { return clientstats::GeoInfo{}; };
  auto store = clientstats::New(base::JoinPath(app->storage_, "clients.json"), std::move(geo),
                                app->logFunc(), app->options_.storeOptions);
  if (!store.ok()) {
    app->logs_->Add("clientstats: failed to open store: " + store.error().message() +
                    " (per-client history disabled)");
  } else {
    app->clients_ = *store;
  }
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

base::Status App::UpdateConfig(const desktop::Config& cfg) {
  std::lock_guard lock(mu_);
  const std::uint16_t oldPort = listenPort(cfg_.Listen);
  const std::uint16_t newPort = listenPort(cfg.Listen);
  cfg_ = cfg;
  if (options_.firewall && newPort != 0 && newPort != oldPort)
    options_.firewall->FollowPort(newPort, logFunc());
  return SaveConfig(cfgPath_, cfg_);
}

base::Status App::Start() {
  desktop::Config cfg;
  base::Context startCtx = base::Context::Background().WithCancel();
  {
    std::lock_guard lock(mu_);
    if (state_ == "running" || state_ == "starting" || startEnded_) {
      return base::Error("already running", base::ErrorKind::kAlreadyRunning);
    }
    cfg = cfg_;
    auto problems = cfg.Validate();
    if (!problems.empty()) {
      std::string text = IncompleteSettingsText(problems);
      state_ = "error";
      stateErr_ = text;
      return base::Error(text, base::ErrorKind::kInvalidArgument);
    }
    state_ = "starting";
    stateErr_.clear();
    startCtx_ = startCtx;
    startEnded_ = std::make_shared<base::OneShot>();
  }
  base::ScopeExit startEnd([this] { endStart(); });
  logs_->Add("starting...");

  cert::Config certCfg;
  certCfg.Domain = cfg.FQDN();
  certCfg.Email = cfg.Email;
  certCfg.DNSPodToken = cfg.DNSPodToken;
  certCfg.StorageDir = storage_ + "/acme";
  certCfg.Staging = cfg.ACMEStaging;
  certCfg.OnEvent = logFunc();
  auto certBuilt = options_.services->NewCert(certCfg);
  if (!certBuilt.ok()) return failStart(startCtx, "", certBuilt.error());
  std::shared_ptr<CertService> cert = *certBuilt;
  if (auto started = cert->Start(startCtx); !started.ok()) {
    // Whatever the manager set up before failing must not linger.
    cert->Stop();
    return failStart(startCtx, "cert: ", started.error());
  }

  ddns::Config ddnsCfg;
  ddnsCfg.Zone = cfg.Zone;
  ddnsCfg.Subdomain = cfg.Subdomain;
  ddnsCfg.DNSPodToken = cfg.DNSPodToken;
  ddnsCfg.Interval = options_.ddnsInterval;
  std::shared_ptr<DDNSService> ddns = options_.services->NewDDNS(ddnsCfg);
  base::Context ddnsCtx = base::Context::Background().WithCancel();
  base::StartDetachedThread([ddns, ddnsCtx] { ddns->Run(ddnsCtx); });

  hysrv::Config proxyCfg;
  proxyCfg.listenAddr = cfg.Listen;
  proxyCfg.password = cfg.Password;
  proxyCfg.getCertificate = [cert](const std::string& serverName) {
    return cert->GetCertificate(serverName);
  };
  proxyCfg.masqUrl = cfg.MasqURL;
  proxyCfg.onEvent = logFunc();
  proxyCfg.statsPath = base::JoinPath(storage_, "stats.json");
  proxyCfg.clientStats = clients_;
  proxyCfg.protectedAddrs = options_.protectedAddrs;
  auto hyBuilt = options_.services->NewProxy(proxyCfg);
  if (!hyBuilt.ok()) {
    cert->Stop();
    ddnsCtx.Cancel();
    return failStart(startCtx, "hysteria init: ", hyBuilt.error());
  }
  std::shared_ptr<ProxyHost> hy = *hyBuilt;

  if (std::uint16_t port = listenPort(cfg.Listen); options_.firewall && port != 0)
    options_.firewall->Refresh(port);

  // Only while the proxy runs: an open pinhole with nothing behind it
  // would be a hole for no purpose.
  std::shared_ptr<PinholeService> pinhole;
  std::optional<base::Context> pinholeCtx;
  std::shared_ptr<base::OneShot> pinholeDone;
  if (std::uint16_t port = listenPort(cfg.Listen); cfg.UPnPPinhole && port != 0) {
    pinhole = options_.services->NewPinhole(
        port,
        [ddns] {
          auto state = ddns->State();
          return state.contains("currentIP") && state["currentIP"].is_string()
                     ? state["currentIP"].get<std::string>()
                     : std::string();
        },
        logFunc());
    pinholeCtx = base::Context::Background().WithCancel();
    pinholeDone = std::make_shared<base::OneShot>();
    base::StartDetachedThread([pinhole, ctx = *pinholeCtx, pinholeDone] {
      pinhole->Run(ctx);
      pinholeDone->Close();
    });
  }

  auto hyDone = std::make_shared<base::OneShot>();
  base::StartDetachedThread([hy, hyDone, logs = logs_] {
    base::Status ran = hy->Run();
    hyDone->Close();
    if (ran.ok()) {
      logs->Add("hysteria stopped");
    } else {
      logs->Add("hysteria stopped: " + ran.error().message());
    }
  });

  // Stored and declared running in one step, so a Stop either finds the
  // whole run or has already ended this start.
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    stopped = startCtx.Done();
    if (!stopped) {
      cert_ = cert;
      ddns_ = ddns;
      ddnsCtx_ = ddnsCtx;
      hy_ = hy;
      hyDone_ = hyDone;
      pinhole_ = pinhole;
      pinholeCtx_ = pinholeCtx;
      pinholeDone_ = pinholeDone;
      startedAt_ = base::Now();
      state_ = "running";
      stateErr_.clear();
    }
  }
  if (stopped) {
    // The Stop found none of these; they end here.
    hy->Close();
    cert->Stop();
    ddnsCtx.Cancel();
    if (pinholeCtx) pinholeCtx->Cancel();
    if (pinholeDone) pinholeDone->WaitFor(options_.pinholeWait);
    return base::Error("stopped while starting", base::ErrorKind::kCancelled);
  }
  logs_->Addf("listening on UDP %s as %s", cfg.Listen.c_str(), cfg.FQDN().c_str());
  return base::Ok();
}

base::Error App::failStart(const base::Context& startCtx, const std::string& prefix,
                           const base::Error& err) {
  std::lock_guard lock(mu_);
  // The failure a Stop caused is no fault of the settings, and the state
  // is Stop's to set.
  if (startCtx.Done()) return base::Error("stopped while starting", base::ErrorKind::kCancelled);
  state_ = "error";
  stateErr_ = prefix + err.message();
  return err;
}

void App::endStart() {
  std::lock_guard lock(mu_);
  startEnded_->Close();
  startEnded_.reset();
  startCtx_.reset();
}

void App::Stop() {
  std::shared_ptr<ProxyHost> hy;
  std::shared_ptr<CertService> cert;
  std::shared_ptr<base::OneShot> hyDone;
  std::optional<base::Context> ddnsCtx;
  std::shared_ptr<base::OneShot> startEnded;
  std::optional<base::Context> pinholeCtx;
  std::shared_ptr<base::OneShot> pinholeDone;
  {
    std::lock_guard lock(mu_);
    pinholeCtx = std::move(pinholeCtx_);
    pinholeDone = std::move(pinholeDone_);
    pinholeCtx_.reset();
    pinholeDone_.reset();
    pinhole_.reset();
    hy = std::move(hy_);
    cert = std::move(cert_);
    hyDone = std::move(hyDone_);
    ddnsCtx = std::move(ddnsCtx_);
    hy_.reset();
    cert_.reset();
    hyDone_.reset();
    ddns_.reset();
    ddnsCtx_.reset();
    // Under the lock, so that a start either sees it before it stores its
    // services or has stored them for the lines above to take.
    if (startCtx_) startCtx_->Cancel();
    startEnded = startEnded_;
  }
  if (pinholeCtx) pinholeCtx->Cancel();
  if (hy) hy->Close();
  if (cert) cert->Stop();
  if (ddnsCtx) ddnsCtx->Cancel();

  // An issuance under way (a start's, a renewal, a forced one) ends with
  // its challenge records removed; a quit must not cut that short.
  const auto cleanupDeadline = std::chrono::steady_clock::now() + options_.cleanupWait;
  if (startEnded) startEnded->WaitFor(cleanupDeadline - std::chrono::steady_clock::now());
  if (cert) cert->WaitIdle(cleanupDeadline - std::chrono::steady_clock::now());
  if (hyDone) hyDone->WaitFor(options_.stopWait);
  if (pinholeDone) pinholeDone->WaitFor(options_.pinholeWait);
  {
    std::lock_guard lock(mu_);
    // A start that began after the services were taken is not this Stop's
    // to overrule.
    if (!startEnded_ || startEnded_ == startEnded) {
      startedAt_ = base::kZeroTime;
      state_ = "stopped";
      stateErr_.clear();
    }
  }
  logs_->Add("stopped");
}

base::Status App::ForceDDNS(const base::Context& ctx) {
  std::shared_ptr<DDNSService> ddns;
  {
    std::lock_guard lock(mu_);
    ddns = ddns_;
  }
  if (!ddns) return base::Error("ddns not running");
  return ddns->ForceUpdate(ctx);
}

base::Status App::ForceCertReissue() {
  std::shared_ptr<CertService> cert;
  {
    std::lock_guard lock(mu_);
    cert = cert_;
  }
  if (!cert) return base::Error("cert manager not running");
  return cert->ForceIssue();
}

base::Status App::AllowFirewall() {
  if (!options_.firewall) return base::Error("firewall control is not available on this system");
  std::uint16_t port = listenPort(Config().Listen);
  if (port == 0) return base::Error("firewall: the listen address has no port");
  return options_.firewall->Allow(port);
}

StateSnapshot App::Snapshot() const {
  std::lock_guard lock(mu_);
  StateSnapshot s;
  s.State = state_;
  s.Err = stateErr_;
  s.FQDN = cfg_.FQDN();
  s.Listen = cfg_.Listen;
  s.Stats = hy_ ? hy_->Stats() : options_.services->ZeroStats();
  s.Cert = cert_ ? cert_->State() : options_.services->ZeroCertState();
  s.DDNS = ddns_ ? ddns_->State() : options_.services->ZeroDDNSState();
  s.StartedAt = startedAt_;
  s.Updater = updater_ ? updater_->State() : base::json::OrderedJson(nullptr);
  s.Reach = hy_ ? hy_->Reach() : options_.services->ZeroReach();
  if (pinhole_) {
    s.Reach["router"] = pinhole_->State();
  } else {
    s.Reach["router"] = {{"phase", cfg_.UPnPPinhole ? "idle" : "off"}};
  }
  if (options_.firewall) s.Reach["firewall"] = options_.firewall->State(listenPort(cfg_.Listen));
  return s;
}

}  // namespace desktop
