#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "cert/manager.h"
#include "ddns/manager.h"
#include "desktop/services.h"
#include "hysrv/server.h"
#include "updater/updater.h"
#include "upnp/keeper.h"

// Stand-ins for the run services and the updater: they record what the
// controller asked of them and answer what the test set up.
namespace desktoptest {

class FakeCert : public desktop::CertService {
 public:
  base::Status startResult = base::Ok();
  base::Status issueResult = base::Ok();
  // When set, Start waits for it, so a test can look at a start in progress;
  // a cancelled context ends the wait as it ends an issuance, unless
  // `startIgnoresCancel`.
  std::shared_ptr<base::OneShot> startGate;
  bool startIgnoresCancel = false;
  base::OneShot startEntered;
  base::OneShot startReturned;
  // When set, ForceIssue runs until Stop and then takes its records down
  // while its owner waits for it in WaitIdle (or for 5 s without a waiter).
  bool issueUntilStopped = false;
  base::OneShot issueEntered;
  base::OneShot issueEnded;
  base::OneShot stopped;
  base::OneShot idleAwaited;
  std::atomic<int> stops{0};
  std::atomic<int> issues{0};

  base::Status Start(const base::Context& ctx) override {
    startEntered.Close();
    base::Status result = startResult;
    if (startGate) {
      while (!startGate->WaitFor(std::chrono::milliseconds(5))) {
        if (!startIgnoresCancel && ctx.Done()) {
          result = base::Error("obtain: context canceled", base::ErrorKind::kCancelled);
          break;
        }
      }
    }
    startReturned.Close();
    return result;
  }
  void Stop() override {
    ++stops;
    stopped.Close();
  }
  bool WaitIdle(std::chrono::steady_clock::duration timeout) override {
    idleAwaited.Close();
    if (!issueUntilStopped) return true;
    return issueEnded.WaitFor(timeout);
  }
  base::Result<std::shared_ptr<const base::TlsCertificate>> GetCertificate(
      const std::string&) override {
    return base::Error("no certificate in tests");
  }
  cert::State State() override {
    cert::State state;
    state.Domain = "fake-cert";
    state.HasCert = true;
    return state;
  }
  base::Status ForceIssue() override {
    ++issues;
    if (issueUntilStopped) {
      issueEntered.Close();
      stopped.Wait();
      idleAwaited.WaitFor(std::chrono::seconds(5));
      issueEnded.Close();
    }
    return issueResult;
  }
};

class FakeDDNS : public desktop::DDNSService {
 public:
  std::atomic<int> forces{0};
  base::OneShot runEnded;

  // The dashboard's worker threads ask while the test sets the answer.
  void SetForceResult(base::Status result) {
    std::lock_guard lock(mu_);
    forceResult_ = std::move(result);
  }

  void Run(const base::Context& ctx) override {
    while (!ctx.Done()) ctx.Sleep(std::chrono::seconds(60));
    runEnded.Close();
  }
  base::Status ForceUpdate(const base::Context&) override {
    ++forces;
    std::lock_guard lock(mu_);
    return forceResult_;
  }
  ddns::State State() override {
    ddns::State state;
    state.CurrentIP = "2001:db8::1";
    return state;
  }

 private:
  std::mutex mu_;
  base::Status forceResult_ = base::Ok();
};

class FakeProxy : public desktop::ProxyHost {
 public:
  // Run ends with this once closed (or once `release` fires when set).
  base::Status runResult = base::Ok();
  // When set, Close does not end Run; only this does.
  std::shared_ptr<base::OneShot> release;
  base::OneShot closed;
  base::OneShot runReturned;
  std::atomic<int> totalsSaved{0};

  base::Status Run() override {
    if (release) {
      release->Wait();
    } else {
      closed.Wait();
    }
    runReturned.Close();
    return runResult;
  }
  void Close() override { closed.Close(); }
  void SaveTotals() override { ++totalsSaved; }
  hysrv::Stats Stats() override { return {.connected = 3}; }
  hysrv::ReachStats Reach() override { return {.outsideDatagrams = 7}; }
};

class FakePinhole : public desktop::PinholeService {
 public:
  void Run(const base::Context& ctx) override {
    while (!ctx.Done()) ctx.Sleep(std::chrono::seconds(1));
  }
  upnp::State State() override {
    upnp::State state;
    state.Phase = "open";
    return state;
  }
};

class FakeFactory : public desktop::ServiceFactory {
 public:
  struct PinholeRequest {
    std::uint16_t port;
    std::function<std::string()> address;
  };
  std::mutex mu;
  std::vector<PinholeRequest> pinholes;
  std::optional<base::Error> certBuildError;
  std::optional<base::Error> proxyBuildError;
  // Prepared objects handed out by the next builds; fresh ones otherwise.
  std::shared_ptr<FakeCert> nextCert;
  std::shared_ptr<FakeProxy> nextProxy;

  std::vector<cert::Config> certConfigs;
  std::vector<ddns::Config> ddnsConfigs;
  std::vector<hysrv::Config> proxyConfigs;
  std::shared_ptr<FakeCert> cert;
  std::shared_ptr<FakeDDNS> ddns;
  std::shared_ptr<FakeProxy> proxy;

  base::Result<std::shared_ptr<desktop::CertService>> NewCert(const cert::Config& cfg) override {
    std::lock_guard lock(mu);
    certConfigs.push_back(cfg);
    if (certBuildError) return *certBuildError;
    cert = nextCert ? nextCert : std::make_shared<FakeCert>();
    nextCert.reset();
    return std::shared_ptr<desktop::CertService>(cert);
  }
  std::shared_ptr<desktop::DDNSService> NewDDNS(const ddns::Config& cfg) override {
    std::lock_guard lock(mu);
    ddnsConfigs.push_back(cfg);
    ddns = std::make_shared<FakeDDNS>();
    return ddns;
  }
  base::Result<std::shared_ptr<desktop::ProxyHost>> NewProxy(const hysrv::Config& cfg) override {
    std::lock_guard lock(mu);
    proxyConfigs.push_back(cfg);
    if (proxyBuildError) return *proxyBuildError;
    proxy = nextProxy ? nextProxy : std::make_shared<FakeProxy>();
    nextProxy.reset();
    return std::shared_ptr<desktop::ProxyHost>(proxy);
  }
  std::shared_ptr<desktop::PinholeService> NewPinhole(
      std::uint16_t port, std::function<std::string()> address,
      std::function<void(const std::string&)>) override {
    std::lock_guard lock(mu);
    pinholes.push_back({port, address});
    return std::make_shared<FakePinhole>();
  }
};

// The dashboard's worker threads use it while the test sets and reads it.
class FakeUpdater : public desktop::UpdaterService {
 public:
  std::atomic<int> checks{0};

  void SetCheckResult(base::Status result) {
    std::lock_guard lock(mu_);
    checkResult_ = std::move(result);
  }
  // Null: nothing on offer.
  void SetPending(InstallFunc install) {
    std::lock_guard lock(mu_);
    pending_ = std::move(install);
  }
  std::vector<std::string> Skipped() {
    std::lock_guard lock(mu_);
    return skipped_;
  }

  base::Status CheckOnce(const base::Context&) override {
    ++checks;
    std::lock_guard lock(mu_);
    return checkResult_;
  }
  void Skip(const std::string& version) override {
    std::lock_guard lock(mu_);
    skipped_.push_back(version);
  }
  updater::State State() override {
    updater::State state;
    state.CurrentVersion = "0.3.1";
    return state;
  }
  InstallFunc PendingInstall() override {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  std::mutex mu_;
  base::Status checkResult_ = base::Ok();
  std::vector<std::string> skipped_;
  InstallFunc pending_;
};

}  // namespace desktoptest
