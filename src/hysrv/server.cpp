#include "hysrv/server.h"

#include <asio/ip/udp.hpp>
#include <charconv>

#include "base/files.h"
#include "hysrv/addr.h"
#include "hysrv/hooks.h"
#include "hysrv/outbound.h"

namespace hysrv {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

struct listenTarget {
  std::string host;  // as BindUdp takes it: empty for every address
  std::uint16_t port = 0;
};

base::Result<listenTarget> resolveListen(asio::io_context& io, const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return hp.error();
  listenTarget out;
  unsigned value = 0;
  const char* first = hp->port.data();
  const char* last = first + hp->port.size();
  auto [end, ec] = std::from_chars(first, last, value);
  bool numericPort = ec == std::errc() && end == last;
  if (numericPort && value > 65535) return base::Error("address " + addr + ": invalid port");
  if (hp->host.empty() && numericPort) {
    out.port = static_cast<std::uint16_t>(value);
    return out;
  }
  asio::ip::udp::resolver resolver(io);
  asio::error_code rec;
  auto results = hp->host.empty()
                     ? resolver.resolve(hp->host, hp->port, asio::ip::udp::resolver::passive, rec)
                     : resolver.resolve(hp->host, hp->port, rec);
  if (rec) return base::Error(lowerFirst(rec.message()));
  if (results.empty()) return base::Error("no suitable address found");
  auto ep = results.begin()->endpoint();
  out.host = hp->host.empty() ? std::string() : ep.address().to_string();
  out.port = ep.port();
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Server>> New(Config cfg) {
  if (cfg.Password.empty()) return base::Error("hysrv: password is required");
  if (!cfg.GetCertificate && cfg.Certificates.empty())
    return base::Error("hysrv: must provide GetCertificate or Certificates");
  auto protect = protectedTargets::Parse(cfg.ProtectedAddrs);
  if (!protect.ok()) return protect.error().Wrap("hysrv: protected ");
  auto aliases = parseAddressAliases(cfg.ReachAliases);
  if (!aliases.ok()) return aliases.error().Wrap("hysrv: ");

  std::unique_ptr<Server> s(new Server());
  auto target = resolveListen(s->io_, cfg.ListenAddr);
  if (!target.ok()) return target.error().Wrap("resolve " + cfg.ListenAddr + ": ");
  auto socket = hy2::BindUdp(s->io_, target->host, target->port);
  if (!socket.ok()) return socket.error().Wrap("listen " + cfg.ListenAddr + ": ");
  asio::error_code ec;
  auto local = socket->local_endpoint(ec);
  s->listenAddress_ = ec ? cfg.ListenAddr : hy2::AddressText(local);

  s->stats_ = std::make_shared<liveStats>();
  s->reach_ = std::make_shared<reachCounter>(std::move(*aliases));
  s->keeper_ = std::make_unique<statsKeeper>(cfg.StatsPath, s->stats_, cfg.SaveInterval);
  if (auto err = s->keeper_->LoadError(); err && cfg.OnEvent)
    cfg.OnEvent("stats: " + err->message() + "; lifetime totals are not saved in this run");

  auto protectShared = std::make_shared<const protectedTargets>(std::move(*protect));
  hy2::ServerConfig hc;
  hc.getCertificate = cfg.GetCertificate;
  hc.certificates = cfg.Certificates;
  hc.hooks = std::make_shared<hookSet>(passwordAuth(cfg.Password, s->stats_),
                                       eventLogger(s->stats_, cfg.OnEvent, cfg.ClientStats),
                                       trafficLogger(cfg.ClientStats), s->reach_);
  hc.outbound = std::make_shared<directOutbound>(s->io_, s->stats_, protectShared, cfg.DialTimeout);
  hc.masquerade = buildMasqHandler(cfg.MasqURL);
  // The stateless-reset secret lives in the data directory, beside the
  // totals, so it survives restarts and updates.
  if (!cfg.StatsPath.empty()) {
    auto slash = cfg.StatsPath.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "." : cfg.StatsPath.substr(0, slash);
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
  keeper_->saveStats();
  keeper_->Stop();
  hy_->Close();
  return base::Ok();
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
