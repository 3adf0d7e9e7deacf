#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tls_certificate.h"
#include "cert/manager.h"
#include "ddns/manager.h"
#include "hysrv/reach.h"
#include "hysrv/stats.h"
#include "updater/updater.h"
#include "upnp/keeper.h"

namespace hysrv {
struct Config;
}

// The services one run of the proxy is made of, as the controller and the
// dashboard see them. They are built from the modules' own settings; the
// narrow shape keeps the controller testable without ACME, DNSPod or a QUIC
// socket. They report their state as the modules' own records; only the
// dashboard turns those into JSON.
namespace desktop {

class CertService {
 public:
  virtual ~CertService() = default;
  // Returns once a usable certificate is loaded or obtained, that failed, or
  // ctx was cancelled (an issuance under way then ends).
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Ends the renewal task and any issuance under way; does not wait.
  virtual void Stop() = 0;
  // Waits until no issuance is under way (its challenge records removed);
  // false when the time ran out first.
  virtual bool WaitIdle(std::chrono::steady_clock::duration timeout) = 0;
  virtual base::Result<std::shared_ptr<const base::TlsCertificate>> GetCertificate(
      const std::string& serverName) = 0;
  virtual cert::State State() = 0;
  virtual base::Status ForceIssue() = 0;
};

class DDNSService {
 public:
  virtual ~DDNSService() = default;
  // Keeps the record up to date until ctx is cancelled.
  virtual void Run(const base::Context& ctx) = 0;
  virtual base::Status ForceUpdate(const base::Context& ctx) = 0;
  virtual ddns::State State() = 0;
};

class ProxyHost {
 public:
  virtual ~ProxyHost() = default;
  // Blocks while clients are served; returns what ended the serving.
  virtual base::Status Run() = 0;
  virtual void Close() = 0;
  // Writes the lifetime totals now, while serving goes on.
  virtual void SaveTotals() = 0;
  virtual hysrv::Stats Stats() = 0;
  // Evidence that clients from outside the local network get through.
  virtual hysrv::ReachStats Reach() = 0;
};

// Keeps the router's inbound pinhole open while the proxy runs.
class PinholeService {
 public:
  virtual ~PinholeService() = default;
  // Until ctx is cancelled; closes what it opened before returning.
  virtual void Run(const base::Context& ctx) = 0;
  virtual upnp::State State() = 0;
};

// Builds the run services; the production one wires the real modules and
// points them at the outside addresses it was made for.
class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;
  virtual base::Result<std::shared_ptr<CertService>> NewCert(const cert::Config& cfg) = 0;
  virtual std::shared_ptr<DDNSService> NewDDNS(const ddns::Config& cfg) = 0;
  virtual base::Result<std::shared_ptr<ProxyHost>> NewProxy(const hysrv::Config& cfg) = 0;
  // `address` gives this machine's public IPv6 address (empty while unknown).
  virtual std::shared_ptr<PinholeService> NewPinhole(
      std::uint16_t port, std::function<std::string()> address,
      std::function<void(const std::string&)> onEvent) = 0;
};

// The updater as the dashboard drives it.
class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // Fetches and evaluates the release manifest once.
  virtual base::Status CheckOnce(const base::Context& ctx) = 0;
  virtual void Skip(const std::string& version) = 0;
  virtual updater::State State() = 0;

  // Installs one particular release: the one on offer when it was taken,
  // even if a later check replaces the offer.
  using InstallFunc = std::function<base::Status(const base::Context& ctx)>;
  // Null when no release is on offer.
  virtual InstallFunc PendingInstall() = 0;
};

}  // namespace desktop
