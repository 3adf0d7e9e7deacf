#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tls_certificate.h"

namespace clientstats {
class Store;
}

// The services one run of the proxy is made of, as the controller and the
// dashboard see them. The controller only starts, stops and reads them; the
// narrow shape keeps it testable without ACME, DNSPod or a QUIC socket.
namespace desktop {

using EventFunc = std::function<void(const std::string& line)>;
using CertificateFunc =
    std::function<base::Result<std::shared_ptr<const base::TlsCertificate>>(const std::string&)>;

struct CertSettings {
  std::string domain;
  std::string email;
  std::string dnspodToken;
  std::string storageDir;
  bool staging = false;
  EventFunc onEvent;
};

class CertService {
 public:
  virtual ~CertService() = default;
  // Returns once a usable certificate is loaded or obtained, or that failed.
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
  virtual base::Result<std::shared_ptr<const base::TlsCertificate>> GetCertificate(
      const std::string& serverName) = 0;
  virtual base::json::OrderedJson State() = 0;
  virtual base::Status ForceIssue() = 0;
};

struct DDNSSettings {
  std::string zone;
  std::string subdomain;  // as typed; "@" is the zone's apex
  std::string dnspodToken;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
};

class DDNSService {
 public:
  virtual ~DDNSService() = default;
  // Keeps the record up to date until ctx is cancelled.
  virtual void Run(const base::Context& ctx) = 0;
  virtual base::Status ForceUpdate(const base::Context& ctx) = 0;
  virtual base::json::OrderedJson State() = 0;
};

struct ProxySettings {
  std::string listen;
  std::string password;
  CertificateFunc getCertificate;
  std::string masqURL;
  EventFunc onEvent;
  std::string statsPath;
  std::shared_ptr<clientstats::Store> clients;  // may be null
  // Local "host:port" addresses proxy clients must not reach through the
  // tunnel (the dashboard trusts loopback peers).
  std::vector<std::string> protectedAddrs;
};

class ProxyHost {
 public:
  virtual ~ProxyHost() = default;
  // Blocks while clients are served; returns what ended the serving.
  virtual base::Status Run() = 0;
  virtual void Close() = 0;
  virtual base::json::OrderedJson Stats() = 0;
};

// Builds the run services; the production one wires the real modules.
class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;
  virtual base::Result<std::shared_ptr<CertService>> NewCert(const CertSettings& settings) = 0;
  virtual std::shared_ptr<DDNSService> NewDDNS(const DDNSSettings& settings) = 0;
  virtual base::Result<std::shared_ptr<ProxyHost>> NewProxy(const ProxySettings& settings) = 0;

  // What the state record shows for a service that is not running.
  virtual base::json::OrderedJson ZeroStats() = 0;
  virtual base::json::OrderedJson ZeroCertState() = 0;
  virtual base::json::OrderedJson ZeroDDNSState() = 0;
};

// The updater as the dashboard drives it.
class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // Fetches and evaluates the release manifest once.
  virtual base::Status CheckOnce(const base::Context& ctx) = 0;
  virtual void Skip(const std::string& version) = 0;
  virtual base::json::OrderedJson State() = 0;

  // Installs one particular release: the one on offer when it was taken,
  // even if a later check replaces the offer.
  using InstallFunc = std::function<base::Status(const base::Context& ctx)>;
  // Null when no release is on offer.
  virtual InstallFunc PendingInstall() = 0;
};

}  // namespace desktop
