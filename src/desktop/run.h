#pragma once

// One run of the proxy's services, from the start that builds it to the stop
// that takes it down.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/signal.h"
#include "desktop/services.h"

namespace desktop {

// A start adds the services one by one. Whatever was added is taken down by
// the same Stop and Wait, whether the run ends by a stop, by a failed step
// of its start or by a stop that came while it was starting.
class Run {
 public:
  struct Waits {
    // For the proxy's task, once the proxy is closed.
    std::chrono::steady_clock::duration proxy;
    // For the router to take the pinhole down.
    std::chrono::steady_clock::duration pinhole;
  };

  explicit Run(Waits waits) : waits_(waits) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The certificate, started by the caller: its start is cancelled by the
  // start's own context, not by the run's.
  void AddCert(std::shared_ptr<CertService> cert) { cert_ = std::move(cert); }
  // The tasks below run on threads of their own until Stop.
  void StartDDNS(std::shared_ptr<DDNSService> ddns);
  void StartPinhole(std::shared_ptr<PinholeService> pinhole);
  // `log` hears why the proxy stopped serving.
  void StartProxy(std::shared_ptr<ProxyHost> proxy, std::function<void(const std::string&)> log);

  // Null until added.
  const std::shared_ptr<CertService>& cert() const { return cert_; }
  const std::shared_ptr<DDNSService>& ddns() const { return ddns_; }
  const std::shared_ptr<ProxyHost>& proxy() const { return proxy_; }
  const std::shared_ptr<PinholeService>& pinhole() const { return pinhole_; }

  // Tells every service to end; does not wait.
  void Stop();
  // After Stop: waits for a certificate issuance under way to take its
  // challenge records down (until `cleanupDeadline`), then for the proxy's
  // task and the router, each within its own wait.
  void Wait(std::chrono::steady_clock::time_point cleanupDeadline) const;

 private:
  // A service's task: cancelling `ctx` ends it, `done` closes when it has.
  struct Task {
    base::Context ctx;
    std::shared_ptr<base::OneShot> done;
  };
  static Task startTask(std::function<void(const base::Context&)> body);

  const Waits waits_;
  std::shared_ptr<CertService> cert_;
  std::shared_ptr<DDNSService> ddns_;
  std::optional<Task> ddnsTask_;
  std::shared_ptr<PinholeService> pinhole_;
  std::optional<Task> pinholeTask_;
  std::shared_ptr<ProxyHost> proxy_;
  // The proxy ends when closed, so its task needs no context.
  std::shared_ptr<base::OneShot> proxyDone_;
};

}  // namespace desktop
