#include "desktop/app.h"

#include <thread>
#include <utility>

#include "base/files.h"
#include "base/scope_exit.h"

namespace desktop {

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

EventFunc App::logFunc() const {
  // Services keep this past a Stop that gave up waiting on them, so it holds
  // the ring itself rather than the controller.
  return [logs = logs_](const std::string& line) { logs->Add(line); };
}

void App::setState(const std::string& state, const std::string& err) {
  std::lock_guard lock(mu_);
  state_ = state;
  stateErr_ = err;
}

desktop::Config App::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

base::Status App::UpdateConfig(const desktop::Config& cfg) {
  std::lock_guard lock(mu_);
  cfg_ = cfg;
  return SaveConfig(cfgPath_, cfg_);
}

base::Status App::Start() {
  desktop::Config cfg;
  {
    std::lock_guard lock(mu_);
    if (state_ == "running" || state_ == "starting" || startInFlight_) {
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
    startInFlight_ = true;
  }
  base::ScopeExit inFlight([this] {
    std::lock_guard lock(mu_);
    startInFlight_ = false;
  });
  logs_->Add("starting...");

  CertSettings certSettings;
  certSettings.domain = cfg.FQDN();
  certSettings.email = cfg.Email;
  certSettings.dnspodToken = cfg.DNSPodToken;
  certSettings.storageDir = storage_ + "/acme";
  certSettings.staging = cfg.ACMEStaging;
  certSettings.onEvent = logFunc();
  auto certBuilt = options_.services->NewCert(certSettings);
  if (!certBuilt.ok()) {
    setState("error", certBuilt.error().message());
    return certBuilt.error();
  }
  std::shared_ptr<CertService> cert = *certBuilt;
  if (auto started = cert->Start(); !started.ok()) {
    // Whatever the manager set up before failing must not linger.
    cert->Stop();
    setState("error", "cert: " + started.error().message());
    return started.error();
  }

  DDNSSettings ddnsSettings;
  ddnsSettings.zone = cfg.Zone;
  ddnsSettings.subdomain = cfg.Subdomain;
  ddnsSettings.dnspodToken = cfg.DNSPodToken;
  ddnsSettings.interval = options_.ddnsInterval;
  std::shared_ptr<DDNSService> ddns = options_.services->NewDDNS(ddnsSettings);
  base::Context ddnsCtx = base::Context::Background().WithCancel();
  std::thread([ddns, ddnsCtx] { ddns->Run(ddnsCtx); }).detach();

  ProxySettings proxySettings;
  proxySettings.listen = cfg.Listen;
  proxySettings.password = cfg.Password;
  proxySettings.getCertificate = [cert](const std::string& serverName) {
    return cert->GetCertificate(serverName);
  };
  proxySettings.masqURL = cfg.MasqURL;
  proxySettings.onEvent = logFunc();
  proxySettings.statsPath = base::JoinPath(storage_, "stats.json");
  proxySettings.clients = clients_;
  proxySettings.protectedAddrs = options_.protectedAddrs;
  auto hyBuilt = options_.services->NewProxy(proxySettings);
  if (!hyBuilt.ok()) {
    cert->Stop();
    ddnsCtx.Cancel();
    setState("error", "hysteria init: " + hyBuilt.error().message());
    return hyBuilt.error();
  }
  std::shared_ptr<ProxyHost> hy = *hyBuilt;

  auto hyDone = std::make_shared<base::OneShot>();
  {
    std::lock_guard lock(mu_);
    cert_ = cert;
    ddns_ = ddns;
    ddnsCtx_ = ddnsCtx;
    ddnsRunning_ = true;
    hy_ = hy;
    hyDone_ = hyDone;
  }

  std::thread([hy, hyDone, logs = logs_] {
    base::Status ran = hy->Run();
    hyDone->Close();
    if (ran.ok()) {
      logs->Add("hysteria stopped");
    } else {
      logs->Add("hysteria stopped: " + ran.error().message());
    }
  }).detach();

  {
    std::lock_guard lock(mu_);
    startedAt_ = base::Now();
    state_ = "running";
    stateErr_.clear();
  }
  logs_->Addf("listening on UDP %s as %s", cfg.Listen.c_str(), cfg.FQDN().c_str());
  return base::Ok();
}

void App::Stop() {
  std::shared_ptr<ProxyHost> hy;
  std::shared_ptr<CertService> cert;
  std::shared_ptr<base::OneShot> hyDone;
  base::Context ddnsCtx = base::Context::Background();
  bool ddnsRunning = false;
  {
    std::lock_guard lock(mu_);
    hy = std::move(hy_);
    cert = std::move(cert_);
    hyDone = std::move(hyDone_);
    ddns_.reset();
    ddnsCtx = ddnsCtx_;
    ddnsRunning = ddnsRunning_;
    ddnsCtx_ = base::Context::Background();
    ddnsRunning_ = false;
    hy_.reset();
    cert_.reset();
    hyDone_.reset();
  }
  if (hy) hy->Close();
  if (cert) cert->Stop();
  if (ddnsRunning) ddnsCtx.Cancel();
  if (hyDone) hyDone->WaitFor(options_.stopWait);
  {
    std::lock_guard lock(mu_);
    startedAt_ = base::kZeroTime;
    state_ = "stopped";
    stateErr_.clear();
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
  return s;
}

}  // namespace desktop
