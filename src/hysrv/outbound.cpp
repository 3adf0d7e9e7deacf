#include "hysrv/outbound.h"

#include <algorithm>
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

// Receive buffer of each relay socket, bytes the system may hold for it.
constexpr int kUdpRelayReceiveBuffer = 1 << 20;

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

// Addresses in the order they are tried: IPv6 first, then the families
// take turns, so one family that does not answer cannot hold up the other.
std::vector<asio::ip::tcp::endpoint> interleaveFamilies(
    const std::vector<asio::ip::tcp::endpoint>& all) {
  std::vector<asio::ip::tcp::endpoint> v6, v4, out;
  for (const auto& ep : all) (ep.address().is_v6() ? v6 : v4).push_back(ep);
  for (size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

// One dial: resolve, then try the allowed addresses Happy-Eyeballs style:
// the next address starts when the last one failed or has not answered
// within the stagger, the first connection wins and the others are
// abandoned, all within one time limit.
class dialState : public std::enable_shared_from_this<dialState> {
 public:
  dialState(asio::io_context& io, std::string target, std::shared_ptr<liveStats> stats,
            std::shared_ptr<const protectedTargets> protect, tcpLookup lookup,
            hy2::Outbound::DialHandler handler)
      : io_(io),
        resolver_(io),
        timer_(io),
        stagger_(io),
        target_(std::move(target)),
        stats_(std::move(stats)),
        protect_(std::move(protect)),
        lookup_(std::move(lookup)),
        handler_(std::move(handler)) {}

  void Start(std::chrono::milliseconds timeout) {
    auto hp = splitHostPort(target_);
    if (!hp.ok()) {
      asio::post(io_, [self = shared_from_this(), err = hp.error()] {
        self->finish(base::Error("dial tcp: " + err.message()));
      });
      return;
    }
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->done_) return;
      self->finish(base::Error("dial tcp " + self->target_ + ": i/o timeout"));
    });
    asio::ip::address addr;
    std::uint16_t port = 0;
    if (literalEndpoint(*hp, addr, port)) {
      asio::post(io_, [self = shared_from_this(), addr, port] {
        self->candidates({asio::ip::tcp::endpoint(addr, port)});
      });
      return;
    }
    host_ = hp->host;
    auto resolved = [self = shared_from_this()](const asio::error_code& ec,
                                                std::vector<asio::ip::tcp::endpoint> eps) {
      if (self->done_) return;
      if (ec) {
        self->finish(
            base::Error("dial tcp: lookup " + self->host_ + ": " + lowerFirst(ec.message())));
        return;
      }
      self->candidates(std::move(eps));
    };
    if (lookup_) {
      lookup_(hp->host, hp->port, std::move(resolved));
      return;
    }
    resolver_.async_resolve(
        hp->host, hp->port,
        [resolved](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
          std::vector<asio::ip::tcp::endpoint> eps;
          for (const auto& r : results) eps.push_back(r.endpoint());
          resolved(ec, std::move(eps));
        });
  }

  void Cancel() {
    if (!done_) finish(base::Error("dial tcp " + target_ + ": operation was canceled"));
  }

 private:
  using socketPtr = std::shared_ptr<asio::ip::tcp::socket>;

  void candidates(std::vector<asio::ip::tcp::endpoint> all) {
    if (done_) return;
    std::vector<asio::ip::tcp::endpoint> allowed;
    for (const auto& ep : all) {
      if (!protect_ || !protect_->Blocks(ep.address(), ep.port())) allowed.push_back(ep);
    }
    if (allowed.empty()) {
      finish(base::Error(all.empty() ? "dial tcp " + target_ + ": no addresses"
                                     : protectedRefusal(target_)));
      return;
    }
    endpoints_ = interleaveFamilies(allowed);
    startNext();
  }

  void startNext() {
    if (done_) return;
    if (next_ == endpoints_.size()) {
      if (attempts_.empty()) finish(base::Error(firstError_));
      return;
    }
    const auto ep = endpoints_[next_++];
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    asio::error_code ec;
    socket->open(ep.protocol(), ec);
    if (ec) {
      noteError(ep, "socket", ec);
      startNext();
      return;
    }
    attempts_.push_back(socket);
    socket->async_connect(ep, [self = shared_from_this(), socket, ep](const asio::error_code& ec) {
      if (self->done_) return;
      self->forget(socket);
      if (ec) {
        self->noteError(ep, "connect", ec);
        self->startNext();
        return;
      }
      self->won(socket);
    });
    // Not answering is not failing: the next address gets its turn after
    // the stagger, without giving up on this one.
    stagger_.expires_after(kStagger);
    stagger_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->startNext();
    });
  }

  void won(const socketPtr& socket) {
    asio::error_code ignored;
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    socket->set_option(asio::socket_base::keep_alive(true), ignored);
    finish(std::unique_ptr<hy2::OutboundTcp>(
        std::make_unique<countingConn>(std::make_unique<tcpConn>(std::move(*socket)), stats_)));
  }

  void forget(const socketPtr& socket) {
    attempts_.erase(std::remove(attempts_.begin(), attempts_.end(), socket), attempts_.end());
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
    stagger_.cancel();
    resolver_.cancel();
    for (auto& socket : attempts_) {
      asio::error_code ignored;
      socket->close(ignored);
    }
    attempts_.clear();
    auto handler = std::move(handler_);
    handler(std::move(result));
  }

  static constexpr std::chrono::milliseconds kStagger{250};

  asio::io_context& io_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer timer_;
  asio::steady_timer stagger_;
  std::string target_;
  std::string host_;
  std::shared_ptr<liveStats> stats_;
  std::shared_ptr<const protectedTargets> protect_;
  tcpLookup lookup_;
  hy2::Outbound::DialHandler handler_;
  std::vector<asio::ip::tcp::endpoint> endpoints_;
  size_t next_ = 0;
  std::vector<socketPtr> attempts_;
  std::string firstError_;
  bool done_ = false;
};

}  // namespace

void countingConn::AsyncRead(hy2::ReadBuffers buffers, hy2::IoHandler handler) {
  // The caller's handler travels inside the pending operation: callers keep
  // this object alive from their handlers, and a loop that stops with the
  // operation still queued must free that handler, or the pair would keep
  // each other alive for good.
  conn_->AsyncRead(
      buffers, [stats = stats_, h = std::move(handler)](const asio::error_code& ec, std::size_t n) {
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

std::size_t countingConn::TryRead(hy2::ReadBuffers buffers, asio::error_code& ec) {
  std::size_t n = conn_->TryRead(buffers, ec);
  if (n > 0) stats_->bytesDown.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return n;
}

std::size_t tcpConn::TryRead(hy2::ReadBuffers buffers, asio::error_code& ec) {
  // Non-blocking from the first try on; asio's own operations are not
  // affected by it.
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, ec);
    if (ec) return 0;
  }
  return socket_.read_some(buffers, ec);
}

void tcpConn::AsyncRead(hy2::ReadBuffers buffers, hy2::IoHandler handler) {
  socket_.async_read_some(buffers, std::move(handler));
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

lookupThread::lookupThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

lookupThread::~lookupThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

void lookupThread::Resolve(std::string host, std::string port, asio::any_io_executor executor,
                           handler done) {
  asio::post(io_, [this, host = std::move(host), port = std::move(port), executor,
                   done = std::move(done)]() mutable {
    asio::ip::udp::resolver resolver(io_);
    asio::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    std::vector<asio::ip::udp::endpoint> eps;
    if (!ec) {
      for (const auto& r : results) eps.push_back(r.endpoint());
    }
    // Moved on, so the last reference to the session never ends on this
    // thread.
    asio::post(executor, [done = std::move(done), ec, eps = std::move(eps)] { done(ec, eps); });
  });
}

udpRelay::udpRelay(asio::ip::udp::socket c, std::shared_ptr<liveStats> stats,
                   std::shared_ptr<const protectedTargets> protect,
                   std::shared_ptr<lookupThread> lookups)
    : c_(std::move(c)),
      resolver_(c_.get_executor()),
      lookups_(std::move(lookups)),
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
        handler(ec, n, senderText());
      });
}

std::size_t udpRelay::TryReceiveFrom(asio::mutable_buffer buffer, std::string& senderAddr,
                                     asio::error_code& ec) {
  std::size_t n = c_.receive_from(buffer, sender_, 0, ec);
  if (ec) return 0;
  if (n > 0 && stats_)
    stats_->bytesDown.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  senderAddr = senderText();
  return n;
}

const std::string& udpRelay::senderText() {
  if (senderText_.empty() || sender_ != textSender_) {
    textSender_ = sender_;
    senderText_ = endpointText(sender_.address(), sender_.port());
  }
  return senderText_;
}

hy2::OutboundUdp::Attempt udpRelay::TrySendTo(asio::const_buffer buffer,
                                              const std::string& target) {
  // Behind a lookup, later datagrams keep their place in the queue.
  if (lookingUp_ || !waiting_.empty()) return Attempt::kMustWait;
  if (target != literalTarget_) {
    // Names and refused targets take the asynchronous path, which looks
    // them up or reports why not.
    auto hp = splitHostPort(target);
    asio::ip::address addr;
    std::uint16_t port = 0;
    if (!hp.ok() || !literalEndpoint(*hp, addr, port)) return Attempt::kMustWait;
    asio::error_code ec;
    auto chosen = choose({asio::ip::udp::endpoint(addr, port)}, ec);
    if (!chosen) return Attempt::kMustWait;
    literalTarget_ = target;
    literalEndpoint_ = *chosen;
  }
  asio::error_code ec;
  std::size_t n = c_.send_to(buffer, literalEndpoint_, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Attempt::kMustWait;
  if (ec) return Attempt::kFailed;
  if (n > 0 && stats_)
    stats_->bytesUp.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return Attempt::kSent;
}

void udpRelay::AsyncSendTo(asio::const_buffer buffer, const std::string& target,
                           hy2::IoHandler handler) {
  if (lookingUp_) {
    waiting_.push_back({buffer, target, std::move(handler)});
    return;
  }
  sendTo(buffer, target, std::move(handler));
}

void udpRelay::sendTo(asio::const_buffer buffer, const std::string& target,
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
  lookingUp_ = true;
  auto resolved = [this, buffer, handler = std::move(handler)](
                      const asio::error_code& ec,
                      const std::vector<asio::ip::udp::endpoint>& eps) mutable {
    lookingUp_ = false;
    if (ec) {
      handler(ec, 0);
    } else {
      sendResolved(buffer, eps, std::move(handler));
    }
    sendWaiting();
  };
  if (lookups_) {
    lookups_->Resolve(hp->host, hp->port, c_.get_executor(), std::move(resolved));
    return;
  }
  resolver_.async_resolve(
      hp->host, hp->port,
      [resolved = std::move(resolved)](const asio::error_code& ec,
                                       asio::ip::udp::resolver::results_type results) mutable {
        std::vector<asio::ip::udp::endpoint> eps;
        for (const auto& r : results) eps.push_back(r.endpoint());
        resolved(ec, eps);
      });
}

void udpRelay::sendWaiting() {
  while (!lookingUp_ && !waiting_.empty()) {
    waitingSend next = std::move(waiting_.front());
    waiting_.pop_front();
    sendTo(next.buffer, next.target, std::move(next.handler));
  }
}

std::optional<asio::ip::udp::endpoint> udpRelay::choose(
    const std::vector<asio::ip::udp::endpoint>& candidates, asio::error_code& ec) const {
  auto local = c_.local_endpoint(ec);
  if (ec) return std::nullopt;
  bool dualStack = local.address().is_v6();
  bool refused = false;
  for (auto ep : candidates) {
    if (protect_ && protect_->Blocks(ep.address(), ep.port())) {
      refused = true;
      continue;
    }
    if (ep.address().is_v4() && dualStack) {
      return asio::ip::udp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
    }
    if (ep.address().is_v6() && !dualStack) continue;
    return ep;
  }
  ec = refused ? asio::error::access_denied : asio::error::address_family_not_supported;
  return std::nullopt;
}

void udpRelay::sendResolved(asio::const_buffer buffer,
                            const std::vector<asio::ip::udp::endpoint>& candidates,
                            hy2::IoHandler handler) {
  asio::error_code ec;
  auto chosen = choose(candidates, ec);
  if (!chosen) {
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
  // Their handlers hold the session that holds this relay.
  for (auto& w : waiting_) {
    asio::post(c_.get_executor(),
               [handler = std::move(w.handler)] { handler(asio::error::operation_aborted, 0); });
  }
  waiting_.clear();
}

asio::ip::udp::endpoint udpRelay::LocalEndpoint() const {
  asio::error_code ec;
  return c_.local_endpoint(ec);
}

directOutbound::directOutbound(asio::io_context& io, std::shared_ptr<liveStats> stats,
                               std::shared_ptr<const protectedTargets> protect,
                               std::chrono::milliseconds dialTimeout, tcpLookup lookup)
    : io_(io),
      stats_(std::move(stats)),
      protect_(std::move(protect)),
      dialTimeout_(dialTimeout),
      lookup_(std::move(lookup)),
      udpLookups_(std::make_shared<lookupThread>()) {}

hy2::Outbound::CancelDial directOutbound::DialTcp(const std::string& target, DialHandler handler) {
  auto state =
      std::make_shared<dialState>(io_, target, stats_, protect_, lookup_, std::move(handler));
  state->Start(dialTimeout_);
  return [weak = std::weak_ptr<dialState>(state)] {
    if (auto s = weak.lock()) s->Cancel();
  };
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
  // Sends and reads that cannot go at once report it instead of blocking
  // the loop (TrySendTo, TryReceiveFrom).
  socket.non_blocking(true, ec);
  if (ec) return base::Error("listen udp: " + lowerFirst(ec.message()));
  // A target's burst arrives while the loop serves other work; the
  // system's default buffer holds only about a hundred datagrams. The
  // memory is taken only while datagrams wait.
  asio::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kUdpRelayReceiveBuffer), ignored);
  return std::unique_ptr<hy2::OutboundUdp>(
      std::make_unique<udpRelay>(std::move(socket), stats_, protect_, udpLookups_));
}

}  // namespace hysrv
