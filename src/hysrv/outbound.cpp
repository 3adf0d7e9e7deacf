#include "hysrv/outbound.h"

#include <asio/connect.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <optional>
#include <vector>

namespace hysrv {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Same form as the library's client addresses: IPv6 in brackets, IPv4-mapped
// addresses as plain IPv4 (replies from a dual-stack socket come mapped).
std::string endpointText(asio::ip::address a, std::uint16_t port) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(port)
                   : a.to_string() + ":" + std::to_string(port);
}

// IP literals skip the resolver: asio hands every lookup, even a numeric
// one, to its resolver thread, which is too slow for a per-datagram path.
bool literalEndpoint(const hostPort& hp, asio::ip::address& addr, std::uint16_t& port) {
  unsigned value = 0;
  const char* first = hp.port.data();
  const char* last = first + hp.port.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value > 65535) return false;
  asio::error_code aec;
  addr = asio::ip::make_address(hp.host, aec);
  if (aec) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// One dial: resolve, then try each allowed address in turn, all within one
// time limit.
class dialState : public std::enable_shared_from_this<dialState> {
 public:
  dialState(asio::io_context& io, std::string target, std::shared_ptr<liveStats> stats,
            std::shared_ptr<const protectedTargets> protect, hy2::Outbound::DialHandler handler)
      : resolver_(io),
        socket_(io),
        timer_(io),
        target_(std::move(target)),
        stats_(std::move(stats)),
        protect_(std::move(protect)),
        handler_(std::move(handler)) {}

  void Start(std::chrono::milliseconds timeout) {
    auto hp = splitHostPort(target_);
    if (!hp.ok()) {
      auto self = shared_from_this();
      asio::post(socket_.get_executor(), [self, err = hp.error()] {
        self->finish(base::Error("dial tcp: " + err.message()));
      });
      return;
    }
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->done_) return;
      self->timedOut_ = true;
      self->resolver_.cancel();
      asio::error_code ignored;
      self->socket_.close(ignored);
      self->finish(base::Error("dial tcp " + self->target_ + ": i/o timeout"));
    });
    asio::ip::address addr;
    std::uint16_t port = 0;
    if (literalEndpoint(*hp, addr, port)) {
      auto self = shared_from_this();
      asio::post(socket_.get_executor(),
                 [self, addr, port] { self->candidates({asio::ip::tcp::endpoint(addr, port)}); });
      return;
    }
    host_ = hp->host;
    resolver_.async_resolve(
        hp->host, hp->port,
        [self = shared_from_this()](const asio::error_code& ec,
                                    asio::ip::tcp::resolver::results_type results) {
          if (self->done_) return;
          if (ec) {
            self->finish(
                base::Error("dial tcp: lookup " + self->host_ + ": " + lowerFirst(ec.message())));
            return;
          }
          std::vector<asio::ip::tcp::endpoint> eps;
          for (const auto& r : results) eps.push_back(r.endpoint());
          self->candidates(std::move(eps));
        });
  }

 private:
  void candidates(std::vector<asio::ip::tcp::endpoint> all) {
    if (done_) return;
    for (const auto& ep : all) {
      if (!protect_ || !protect_->Blocks(ep.address(), ep.port())) endpoints_.push_back(ep);
    }
    if (endpoints_.empty()) {
      finish(base::Error(all.empty() ? "dial tcp " + target_ + ": no addresses"
                                     : protectedRefusal(target_)));
      return;
    }
    tryConnect(0);
  }

  void tryConnect(size_t i) {
    if (done_) return;
    if (i == endpoints_.size()) {
      finish(base::Error(firstError_));
      return;
    }
    const auto& ep = endpoints_[i];
    asio::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
    socket_.open(ep.protocol(), ec);
    if (ec) {
      noteError(ep, "socket", ec);
      tryConnect(i + 1);
      return;
    }
    socket_.async_connect(ep, [self = shared_from_this(), i](const asio::error_code& ec) {
      if (self->done_) return;
      if (ec) {
        self->noteError(self->endpoints_[i], "connect", ec);
        self->tryConnect(i + 1);
        return;
      }
      asio::error_code ignored;
      self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
      self->socket_.set_option(asio::socket_base::keep_alive(true), ignored);
      self->finish(std::unique_ptr<hy2::OutboundTcp>(std::make_unique<countingConn>(
          std::make_unique<tcpConn>(std::move(self->socket_)), self->stats_)));
    });
  }

  void noteError(const asio::ip::tcp::endpoint& ep, const char* op, const asio::error_code& ec) {
    if (firstError_.empty())
      firstError_ = "dial tcp " + endpointText(ep.address(), ep.port()) + ": " + op + ": " +
                    lowerFirst(ec.message());
  }

  void finish(base::Result<std::unique_ptr<hy2::OutboundTcp>> result) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    auto handler = std::move(handler_);
    handler(std::move(result));
  }

  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::string target_;
  std::string host_;
  std::shared_ptr<liveStats> stats_;
  std::shared_ptr<const protectedTargets> protect_;
  hy2::Outbound::DialHandler handler_;
  std::vector<asio::ip::tcp::endpoint> endpoints_;
  std::string firstError_;
  bool done_ = false;
  bool timedOut_ = false;
};

}  // namespace

void countingConn::AsyncRead(asio::mutable_buffer buffer, hy2::IoHandler handler) {
  // The caller's handler travels inside the pending operation: callers keep
  // this object alive from their handlers, and a loop that stops with the
  // operation still queued must free that handler, or the pair would keep
  // each other alive for good.
  conn_->AsyncRead(
      buffer, [stats = stats_, h = std::move(handler)](const asio::error_code& ec, std::size_t n) {
        if (n > 0)
          stats->bytesDown.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        h(ec, n);
      });
}

void countingConn::AsyncWrite(asio::const_buffer buffer, hy2::IoHandler handler) {
  conn_->AsyncWrite(
      buffer, [stats = stats_, h = std::move(handler)](const asio::error_code& ec, std::size_t n) {
        if (n > 0)
          stats->bytesUp.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        h(ec, n);
      });
}

void tcpConn::AsyncRead(asio::mutable_buffer buffer, hy2::IoHandler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}

void tcpConn::AsyncWrite(asio::const_buffer buffer, hy2::IoHandler handler) {
  asio::async_write(socket_, buffer, std::move(handler));
}

void tcpConn::ShutdownWrite() {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void tcpConn::Close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

udpRelay::udpRelay(asio::ip::udp::socket c, std::shared_ptr<liveStats> stats,
                   std::shared_ptr<const protectedTargets> protect)
    : c_(std::move(c)),
      resolver_(c_.get_executor()),
      stats_(std::move(stats)),
      protect_(std::move(protect)) {}

void udpRelay::AsyncReceiveFrom(asio::mutable_buffer buffer, ReceiveHandler handler) {
  c_.async_receive_from(
      buffer, sender_,
      [this, handler = std::move(handler)](const asio::error_code& ec, std::size_t n) {
        if (ec) {
          handler(ec, 0, std::string());
          return;
        }
        if (n > 0 && stats_)
          stats_->bytesDown.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        handler(ec, n, endpointText(sender_.address(), sender_.port()));
      });
}

void udpRelay::AsyncSendTo(asio::const_buffer buffer, const std::string& target,
                           hy2::IoHandler handler) {
  auto fail = [this, &handler](asio::error_code ec) {
    asio::post(c_.get_executor(), [handler = std::move(handler), ec] { handler(ec, 0); });
  };
  auto hp = splitHostPort(target);
  if (!hp.ok()) return fail(asio::error::invalid_argument);
  asio::ip::address addr;
  std::uint16_t port = 0;
  if (literalEndpoint(*hp, addr, port)) {
    sendResolved(buffer, {asio::ip::udp::endpoint(addr, port)}, std::move(handler));
    return;
  }
  resolver_.async_resolve(
      hp->host, hp->port,
      [this, buffer, handler = std::move(handler)](
          const asio::error_code& ec, asio::ip::udp::resolver::results_type results) mutable {
        if (ec) {
          handler(ec, 0);
          return;
        }
        std::vector<asio::ip::udp::endpoint> eps;
        for (const auto& r : results) eps.push_back(r.endpoint());
        sendResolved(buffer, eps, std::move(handler));
      });
}

void udpRelay::sendResolved(asio::const_buffer buffer,
                            const std::vector<asio::ip::udp::endpoint>& candidates,
                            hy2::IoHandler handler) {
  asio::error_code ec;
  auto local = c_.local_endpoint(ec);
  if (ec) {
    asio::post(c_.get_executor(), [handler = std::move(handler), ec] { handler(ec, 0); });
    return;
  }
  bool dualStack = local.address().is_v6();
  bool refused = false;
  std::optional<asio::ip::udp::endpoint> chosen;
  for (auto ep : candidates) {
    if (protect_ && protect_->Blocks(ep.address(), ep.port())) {
      refused = true;
      continue;
    }
    if (ep.address().is_v4() && dualStack) {
      ep = asio::ip::udp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
    } else if (ep.address().is_v6() && !dualStack) {
      continue;
    }
    chosen = ep;
    break;
  }
  if (!chosen) {
    ec = refused ? asio::error::access_denied : asio::error::address_family_not_supported;
    asio::post(c_.get_executor(), [handler = std::move(handler), ec] { handler(ec, 0); });
    return;
  }
  c_.async_send_to(buffer, *chosen,
                   [this, handler = std::move(handler)](const asio::error_code& ec, std::size_t n) {
                     if (n > 0 && stats_)
                       stats_->bytesUp.fetch_add(static_cast<std::int64_t>(n),
                                                 std::memory_order_relaxed);
                     handler(ec, n);
                   });
}

void udpRelay::Close() {
  asio::error_code ignored;
  resolver_.cancel();
  c_.close(ignored);
}

asio::ip::udp::endpoint udpRelay::LocalEndpoint() const {
  asio::error_code ec;
  return c_.local_endpoint(ec);
}

directOutbound::directOutbound(asio::io_context& io, std::shared_ptr<liveStats> stats,
                               std::shared_ptr<const protectedTargets> protect,
                               std::chrono::milliseconds dialTimeout)
    : io_(io), stats_(std::move(stats)), protect_(std::move(protect)), dialTimeout_(dialTimeout) {}

void directOutbound::DialTcp(const std::string& target, DialHandler handler) {
  auto state = std::make_shared<dialState>(io_, target, stats_, protect_, std::move(handler));
  state->Start(dialTimeout_);
}

base::Result<std::unique_ptr<hy2::OutboundUdp>> directOutbound::OpenUdp(const std::string&) {
  asio::ip::udp::socket socket(io_);
  asio::error_code ec;
  // Dual-stack first so one socket reaches IPv4 and IPv6 targets alike; a
  // system without IPv6 falls back to IPv4 only.
  socket.open(asio::ip::udp::v6(), ec);
  if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
  if (ec) {
    asio::error_code ignored;
    socket.close(ignored);
    ec.clear();
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  }
  if (ec) return base::Error("listen udp: " + lowerFirst(ec.message()));
  hy2::IgnorePortUnreachable(socket);
  return std::unique_ptr<hy2::OutboundUdp>(
      std::make_unique<udpRelay>(std::move(socket), stats_, protect_));
}

}  // namespace hysrv
