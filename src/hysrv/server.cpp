#include "hysrv/server.h"

#include <asio/ip/udp.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "hysrv/addr.h"
#include "hysrv/hooks.h"
#include "hysrv/outbound.h"

namespace hysrv {
namespace {

struct ListenTarget {
  std::string host;  // as BindUdp takes it: empty for every address
  std::uint16_t port = 0;
};

base::Result<ListenTarget> ResolveListen(asio::io_context& io, const std::string& addr) {
  auto hp = base::SplitHostPortNeedingPort(addr);
  if (!hp.ok()) return hp.error();
  ListenTarget out;
  // A number is a port or a mistake; anything else may be a service name.
  auto port = base::ParsePort(hp->port, base::PortZero::kAllowed);
  if (!port && base::ParseDecimal(hp->port))
    return base::Error("address " + addr + ": invalid port");
  if (hp->host.empty() && port) {
    out.port = *port;
    return out;
  }
  asio::ip::udp::resolver resolver(io);
  asio::error_code rec;
  auto results = hp->host.empty()
                     ? resolver.resolve(hp->host, hp->port, asio::ip::udp::resolver::passive, rec)
                     : resolver.resolve(hp->host, hp->port, rec);
  if (rec) return base::Error(base::LowerFirst(rec.message()));
  if (results.empty()) return base::Error("no suitable address found");
  auto ep = results.begin()->endpoint();
  out.host = hp->host.empty() ? std::string() : ep.address().to_string();
  out.port = ep.port();
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Server>> New(Config cfg) {
  if (cfg.password.empty()) return base::Error("hysrv: password is required");
  if (!cfg.getCertificate && cfg.certificates.empty())
    return base::Error("hysrv: must provide GetCertificate or Certificates");
  auto protect = ProtectedTargets::Parse(cfg.protectedAddrs);
  if (!protect.ok()) return protect.error().Wrap("hysrv: protected ");
  auto aliases = ParseAddressAliases(cfg.reachAliases);
  if (!aliases.ok()) return aliases.error().Wrap("hysrv: ");

  std::unique_ptr<Server> s(new Server());
  auto target = ResolveListen(s->io_, cfg.listenAddr);
  if (!target.ok()) return target.error().Wrap("resolve " + cfg.listenAddr + ": ");
  auto socket = hy2::BindUdp(s->io_, target->host, target->port);
  if (!socket.ok()) return socket.error().Wrap("listen " + cfg.listenAddr + ": ");
  asio::error_code ec;
  auto local = socket->local_endpoint(ec);
  s->listenAddress_ = ec ? cfg.listenAddr : hy2::AddressText(local);

  s->stats_ = std::make_shared<LiveStats>();
  s->reach_ = std::make_shared<ReachCounter>(std::move(*aliases));
  s->keeper_ = std::make_unique<StatsKeeper>(cfg.statsPath, s->stats_, cfg.saveInterval);
  if (auto err = s->keeper_->LoadError(); err && cfg.onEvent)
    cfg.onEvent("stats: " + err->message() + "; lifetime totals are not saved in this run");

  TargetGuard::Options guard;
  guard.protect = std::move(*protect);
  guard.policy = cfg.targets;
  guard.onEvent = cfg.onEvent;
  if (cfg.clientStats) {
    guard.countRefused = [clients = cfg.clientStats](const std::string& id) {
      clients->RecordRefused(id);
    };
  }
  TcpDialSettings dial;
  dial.stats = s->stats_;
  dial.guard = std::make_shared<TargetGuard>(std::move(guard));
  dial.timeout = cfg.dialTimeout;
  hy2::ServerConfig hc;
  hc.getCertificate = cfg.getCertificate;
  hc.certificates = cfg.certificates;
  hc.hooks = std::make_shared<HookSet>(PasswordAuth(cfg.password, s->stats_),
                                       EventLogger(s->stats_, cfg.onEvent, cfg.clientStats),
                                       TrafficLogger(cfg.clientStats), s->reach_);
  hc.outbound = std::make_shared<DirectOutbound>(s->io_, std::move(dial));
  hc.masquerade = BuildMasqHandler(cfg.masqUrl);
  // The stateless-reset secret lives in the data directory, beside the
  // totals, so it survives restarts and updates.
  if (!cfg.statsPath.empty()) {
    auto slash = cfg.statsPath.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "." : cfg.statsPath.substr(0, slash);
    hc.resetSecretPath = base::JoinPath(dir, "quic-reset.key");
  }
  auto hy = hy2::Server::Create(s->io_, std::move(*socket), std::move(hc));
  if (!hy.ok()) return hy.error().Wrap("hysteria new: ");
  s->hy_ = std::move(*hy);

  s->cfg_ = std::move(cfg);
  s->keeper_->Start();
  return s;
}

Server::~Server() {
  (void)Close();
  // Run holds this lock until it no longer touches the server.
  std::lock_guard lock(runMu_);
}

base::Status Server::Run() {
  if (runStarted_.exchange(true)) return base::Error("hysrv: server is already running");
  std::lock_guard lock(runMu_);
  auto status = hy_->Serve();
  stopped_.Close();
  return status;
}

base::Status Server::Close() {
  // A server that New gave up on has nothing to save or stop.
  if (!hy_) return base::Ok();
  // Only the first Close saves: by a later one (the destructor's, say) the
  // next instance may already have written the file, and these older totals
  // must not replace it.
  if (closed_.exchange(true)) return base::Ok();
  keeper_->SaveStats();
  keeper_->Stop();
  hy_->Close();
  return base::Ok();
}

void Server::SaveStats() {
  if (hy_ && !closed_.load()) keeper_->SaveStats();
}

hysrv::Stats Server::Stats() const {
  return stats_->Snapshot();
}

ReachStats Server::Reach() const {
  return reach_->Snapshot();
}

hy2::DatagramCounters Server::DatagramCounters() const {
  if (!hy_ || closed_.load()) return {};
  return hy_->DatagramCounters();
}

}  // namespace hysrv
