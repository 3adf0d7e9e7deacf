/*
 * Connects the run services the controller sees to the real modules. The cert, DDNS, proxy and
 * pinhole adapters each hold one module object and pass calls through to it. ProductionServices
 * builds those modules, writing its own endpoints into each module's settings before construction.
 * NewProductionServices and WrapUpdater are the only way out of the anonymous namespace.
 * ProgramEndpoints and ProgramFirewall choose by build flag: a plain build uses the production
 * addresses and the system firewall, while an ORADESK_TEST_ENDPOINTS build can read overrides from
 * a JSON file and use a file-backed firewall.
 */
#include "desktop/production.h"

#include <cstdlib>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "cert/manager.h"
#include "ddns/manager.h"
#include "hysrv/server.h"
#include "updater/updater.h"
#include "upnp/keeper.h"

#ifdef ORADESK_TEST_ENDPOINTS
#include "desktop/firewall_file.h"
#endif

namespace desktop {
namespace {

// Holds the manager through a shared pointer, because cert::Manager::New yields one and NewCert
// passes it straight in.
class CertAdapter : public CertService {
 public:
  explicit CertAdapter(std::shared_ptr<cert::Manager> m) : m_(std::move(m)) {}
  base::Status Start(const base::Context& ctx) override { return m_->Start(ctx); }
  void Stop() override { m_->Stop(); }
  bool WaitIdle(std::chrono::steady_clock::duration timeout) override {
    return m_->WaitIdle(timeout);
  }
  base::Result<std::shared_ptr<const base::TlsCertificate>> GetCertificate(
      const std::string& serverName) override {
    return m_->GetCertificate(serverName);
  }
  cert::State State() override { return m_->State(); }
  base::Status ForceIssue() override { return m_->ForceIssue(); }

 private:
  std::shared_ptr<cert::Manager> m_;
};

class DDNSAdapter : public DDNSService {
 public:
  explicit DDNSAdapter(std::unique_ptr<ddns::Manager> m) : m_(std::move(m)) {}
  void Run(const base::Context& ctx) override { m_->Run(ctx); }
  base::Status ForceUpdate(const base::Context& ctx) override { return m_->ForceUpdate(ctx); }
  ddns::State State() override { return m_->State(); }

 private:
  std::unique_ptr<ddns::Manager> m_;
};

class ProxyAdapter : public ProxyHost {
 public:
  explicit ProxyAdapter(std::unique_ptr<hysrv::Server> s) : s_(std::move(s)) {}
  base::Status Run() override { return s_->Run(); }
  // The close status is dropped here; how serving ended is reported by the status Run returns.
  void Close() override { (void)s_->Close(); }
  void SaveTotals() override { s_->SaveStats(); }
  hysrv::Stats Stats() override { return s_->Stats(); }
  hysrv::ReachStats Reach() override { return s_->Reach(); }

 private:
  std::unique_ptr<hysrv::Server> s_;
};

class PinholeAdapter : public PinholeService {
 public:
  explicit PinholeAdapter(std::unique_ptr<upnp::Keeper> k) : k_(std::move(k)) {}
  void Run(const base::Context& ctx) override { k_->Run(ctx); }
  // The keeper's Snapshot serves as the pinhole state.
  upnp::State State() override { return k_->Snapshot(); }

 private:
  std::unique_ptr<upnp::Keeper> k_;
};

class ProductionServices : public ServiceFactory {
 public:
  explicit ProductionServices(base::Endpoints endpoints) : endpoints_(std::move(endpoints)) {}

  base::Result<std::shared_ptr<CertService>> NewCert(const cert::Config& cfg) override {
    // Works on a copy so the caller's config stays untouched; any Endpoints it carried are
    // overwritten by the factory's.
    cert::Config withEndpoints = cfg;
    withEndpoints.Endpoints = endpoints_;
    auto m = cert::Manager::New(std::move(withEndpoints));
    // A failed construction returns the module's error unchanged, and no adapter is built.
    if (!m.ok()) return m.error();
    return std::shared_ptr<CertService>(std::make_shared<CertAdapter>(*m));
  }

  // Unlike NewCert and NewProxy this returns no Result: the manager goes into the adapter as
  // NewManager returns it, with options derived from the endpoints.
  std::shared_ptr<DDNSService> NewDDNS(const ddns::Config& cfg) override {
    return std::make_shared<DDNSAdapter>(
        ddns::NewManager(cfg, ddns::ManagerOptionsFor(endpoints_)));
  }

  base::Result<std::shared_ptr<ProxyHost>> NewProxy(const hysrv::Config& cfg) override {
    // The caller's reachAliases and allowLoopback values are replaced by the endpoints' values, so
    // every proxy from this factory follows the build's settings.
    hysrv::Config withTestSwitches = cfg;
    withTestSwitches.reachAliases = endpoints_.reachAliases;
    withTestSwitches.targets.allowLoopback = endpoints_.allowLoopbackTargets;
    auto server = hysrv::New(std::move(withTestSwitches));
    if (!server.ok()) return server.error();
    return std::shared_ptr<ProxyHost>(std::make_shared<ProxyAdapter>(std::move(*server)));
  }

  std::shared_ptr<PinholeService> NewPinhole(
      std::uint16_t port, std::function<std::string()> address,
      std::function<void(const std::string&)> onEvent) override {
    // Each pinhole gets its own gateway built from upnpRootDesc; the address getter and event
    // callback move into the keeper.
    return std::make_shared<PinholeAdapter>(
        std::make_unique<upnp::Keeper>(upnp::NewMiniupnpcGateway(endpoints_.upnpRootDesc), port,
                                       std::move(address), std::move(onEvent)));
  }

 private:
  // Const and fixed at construction, so every module this factory builds points at the same
  // addresses.
  const base::Endpoints endpoints_;
};

class UpdaterAdapter : public UpdaterService {
 public:
  explicit UpdaterAdapter(std::shared_ptr<updater::Service> s) : s_(std::move(s)) {}
  // The check's own result is reduced to success or error; the dashboard reads what was found
  // through State.
  base::Status CheckOnce(const base::Context& ctx) override {
    auto checked = s_->CheckOnce(ctx);
    if (!checked.ok()) return checked.error();
    return base::Ok();
  }
  void Skip(const std::string& version) override { s_->Skip(version); }
  updater::State State() override { return s_->Snapshot(); }
  InstallFunc PendingInstall() override {
    // The offer is read once here and copied into the lambda together with the shared service. The
    // returned function therefore keeps the service alive and installs that copy, whatever later
    // snapshots hold.
    updater::State state = s_->Snapshot();
    if (!state.Available) return nullptr;
    return
        [s = s_, info = *state.Available](const base::Context& ctx) { return s->Apply(ctx, info); };
  }

 private:
  std::shared_ptr<updater::Service> s_;
};

}  // namespace

std::shared_ptr<ServiceFactory> NewProductionServices(const base::Endpoints& endpoints) {
  return std::make_shared<ProductionServices>(endpoints);
}

std::shared_ptr<UpdaterService> WrapUpdater(std::shared_ptr<updater::Service> service) {
  return std::make_shared<UpdaterAdapter>(std::move(service));
}

namespace {

// Pairs the platform firewall API with a launcher that reruns the program at `self` elevated with
// the given args; the lambda keeps its own copy of the path.
FirewallAccess systemFirewall(const std::string& self) {
  FirewallAccess access;
  access.api = platform::NewSystemFirewall();
  access.runAsAdmin = [self](const std::vector<std::string>& args) {
    return platform::RunElevated(self, args);
  };
  return access;
}

}  // namespace

#ifdef ORADESK_TEST_ENDPOINTS

base::Result<base::Endpoints> ProgramEndpoints() {
  base::Endpoints e = base::Endpoints::Production();
  // An unset or empty variable returns the production values untouched.
  std::string path = base::GetEnv("ORADESK_ENDPOINTS").value_or(std::string());
  if (path.empty()) return e;
  auto text = base::ReadFile(path);
  // Read, parse and field errors all come back with an "endpoints: " prefix, and the partly filled
  // value is discarded.
  if (!text.ok()) return text.error().Wrap("endpoints: ");
  auto object = base::json::ParseObject(*text, "endpoints");
  if (!object.ok()) return object.error().Wrap("endpoints: ");
  base::json::ObjectReader reader(*object, "endpoints");
  reader.Field("acmeProduction", e.acmeProduction)
      .Field("acmeStaging", e.acmeStaging)
      .Field("dnspodAPI", e.dnspodAPI)
      .Field("geoAPI", e.geoAPI)
      .Field("ipv6Echo", e.ipv6Echo)
      .Field("updateBase", e.updateBase)
      .Field("dnsResolvers", e.dnsResolvers)
      .Field("caFile", e.caFile)
      .Field("reachAliases", e.reachAliases)
      .Field("upnpRootDesc", e.upnpRootDesc)
      .Field("firewallFile", e.firewallFile)
      .Field("ignoreQuit", e.ignoreQuit)
      .Field("allowLoopbackTargets", e.allowLoopbackTargets);
  // The chained Field calls are checked together, once, here.
  if (!reader.status().ok()) return reader.status().error().Wrap("endpoints: ");
  return e;
}

FirewallAccess ProgramFirewall(const base::Endpoints& endpoints, const std::string& self) {
  // A non-empty firewallFile switches to the file-backed firewall; otherwise the system one is
  // used, as in a plain build.
  if (!endpoints.firewallFile.empty()) return FileFirewallAccess(endpoints.firewallFile, self);
  return systemFirewall(self);
}

#else

base::Result<base::Endpoints> ProgramEndpoints() {
  return base::Endpoints::Production();
}

// The endpoints are ignored in this build.
FirewallAccess ProgramFirewall(const base::Endpoints&, const std::string& self) {
  return systemFirewall(self);
}

#endif

}  // namespace desktop
