/*
 * Relays one session's datagrams through a UDP socket, dual-stack where the system allows, and
 * adds the bytes moved to the shared stats. A send to a literal address that passes the guard goes
 * straight out. A send to a name is looked up, on LookupThread's own io_context or by the socket's
 * resolver, and sends that arrive meanwhile wait in waiting_ and go out in order once it ends.
 * Choose filters candidates through the guard and maps IPv4 addresses to v4-mapped IPv6 on a
 * dual-stack socket. Close cancels, closes and fails the queued sends.
 */
#include "hysrv/udp_outbound.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "base/strings.h"

namespace hysrv {
namespace {

// Receive buffer of each relay socket, bytes the system may hold for it.
constexpr int kUdpRelayReceiveBuffer = 1 << 20;

}  // namespace

// Members start in declaration order (io_, work_, thread_), so the guard exists before run()
// begins and keeps it from returning while no lookup is queued.
LookupThread::LookupThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

// Dropping the guard and stopping io_ makes run() return; join still waits for a lookup already
// under way to finish.
LookupThread::~LookupThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

void LookupThread::Resolve(std::string host, std::string port, asio::any_io_executor executor,
                           Handler done) {
  // The resolve blocks, so lookups here run one at a time, off the caller's loop.
  asio::post(io_, [this, host = std::move(host), port = std::move(port), executor,
                   done = std::move(done)]() mutable {
    asio::ip::udp::resolver resolver(io_);
    asio::error_code ec;
    // On error eps stays empty and the handler gets only ec.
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

UdpOutbound::UdpOutbound(asio::ip::udp::socket c, hy2::OutboundClient client,
                         std::shared_ptr<LiveStats> stats, std::shared_ptr<TargetGuard> guard,
                         std::shared_ptr<LookupThread> lookups)
    : c_(std::move(c)),
      resolver_(c_.get_executor()),
      lookups_(std::move(lookups)),
      client_(std::move(client)),
      stats_(std::move(stats)),
      guard_(std::move(guard)) {}

void UdpOutbound::AsyncReceiveFrom(asio::mutable_buffer buffer, ReceiveHandler handler) {
  // sender_ is a member that each receive writes, so only one receive may be under way at a time.
  c_.async_receive_from(
      buffer, sender_,
      [this, handler = std::move(handler)](const asio::error_code& ec, std::size_t n) {
        // A failed receive hands over no sender text and counts no bytes.
        if (ec) {
          handler(ec, 0, std::string());
          return;
        }
        // An empty datagram counts nothing but is still delivered.
        if (n > 0 && stats_)
          stats_->bytesDown.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        handler(ec, n, SenderText());
      });
}

std::size_t UdpOutbound::TryReceiveFrom(asio::mutable_buffer buffer, std::string& senderAddr,
                                        asio::error_code& ec) {
  // On a non-blocking socket, as OpenUdpOutbound makes it, an empty queue reports would_block in
  // ec instead of waiting.
  std::size_t n = c_.receive_from(buffer, sender_, 0, ec);
  if (ec) return 0;
  if (n > 0 && stats_)
    stats_->bytesDown.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  senderAddr = SenderText();
  return n;
}

const std::string& UdpOutbound::SenderText() {
  // The empty check covers the first call, where sender_ and textSender_ are both default
  // endpoints and compare equal; after that the text is remade only when the sender changes.
  if (senderText_.empty() || sender_ != textSender_) {
    textSender_ = sender_;
    senderText_ = EndpointText(sender_.address(), sender_.port());
  }
  return senderText_;
}

hy2::OutboundUdp::Attempt UdpOutbound::TrySendTo(asio::const_buffer buffer,
                                                 const std::string& target) {
  // Behind a lookup, later datagrams keep their place in the queue.
  if (lookingUp_ || !waiting_.empty()) return Attempt::kMustWait;
  // Only the last literal target that passed Choose is cached, so a session switching between two
  // addresses parses and checks again on each switch.
  if (target != literalTarget_) {
    // Names and refused targets take the asynchronous path, which looks
    // them up or reports why not.
    auto hp = base::SplitHostPortNeedingPort(target);
    asio::ip::address addr;
    std::uint16_t port = 0;
    // A name, or a target that does not split, goes to AsyncSendTo.
    if (!hp.ok() || !LiteralEndpoint(*hp, addr, port)) return Attempt::kMustWait;
    asio::error_code ec;
    std::optional<Refusal> refusal;
    // A refusal found here is not recorded; the asynchronous path checks again and records it.
    auto chosen = Choose({asio::ip::udp::endpoint(addr, port)}, ec, refusal);
    if (!chosen) return Attempt::kMustWait;
    literalTarget_ = target;
    literalEndpoint_ = *chosen;
  }
  asio::error_code ec;
  // literalEndpoint_ is already in the socket's family, v4-mapped on a dual-stack socket.
  std::size_t n = c_.send_to(buffer, literalEndpoint_, 0, ec);
  // A full send buffer defers the datagram to the asynchronous path rather than failing it.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Attempt::kMustWait;
  if (ec) return Attempt::kFailed;
  if (n > 0 && stats_)
    stats_->bytesUp.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return Attempt::kSent;
}

void UdpOutbound::AsyncSendTo(asio::const_buffer buffer, const std::string& target,
                              hy2::IoHandler handler) {
  if (lookingUp_) {
    waiting_.push_back({buffer, target, std::move(handler)});
    return;
  }
  SendTo(buffer, target, std::move(handler));
}

void UdpOutbound::SendTo(asio::const_buffer buffer, const std::string& target,
                         hy2::IoHandler handler) {
  // Posting keeps the handler from running inside AsyncSendTo; handler is captured by reference
  // and moved, so it runs at most once.
  auto fail = [this, &handler](asio::error_code ec) {
    asio::post(c_.get_executor(), [handler = std::move(handler), ec] { handler(ec, 0); });
  };
  auto hp = base::SplitHostPortNeedingPort(target);
  // A target that does not split into host and port fails with invalid_argument.
  if (!hp.ok()) return fail(asio::error::invalid_argument);
  asio::ip::address addr;
  std::uint16_t port = 0;
  if (LiteralEndpoint(*hp, addr, port)) {
    SendResolved(buffer, target, {asio::ip::udp::endpoint(addr, port)}, std::move(handler));
    return;
  }
  // Set before the lookup starts so AsyncSendTo queues every send that arrives meanwhile.
  lookingUp_ = true;
  auto resolved = [this, buffer, target, handler = std::move(handler)](
                      const asio::error_code& ec,
                      const std::vector<asio::ip::udp::endpoint>& eps) mutable {
    // Cleared before the handler and SendWaiting run, so neither queues behind a lookup that has
    // ended.
    lookingUp_ = false;
    if (ec) {
      handler(ec, 0);
    } else {
      SendResolved(buffer, target, eps, std::move(handler));
    }
    // The queue drains until one of its sends starts another lookup, whose end picks up the rest.
    SendWaiting();
  };
  if (lookups_) {
    // The result is posted to the socket's executor, so resolved runs on the loop that owns the
    // other members.
    lookups_->Resolve(hp->host, hp->port, c_.get_executor(), std::move(resolved));
    return;
  }
  // On error results is empty, so resolved gets ec with no endpoints; Close's cancel ends this
  // lookup with operation_aborted.
  resolver_.async_resolve(
      hp->host, hp->port,
      [resolved = std::move(resolved)](const asio::error_code& ec,
                                       asio::ip::udp::resolver::results_type results) mutable {
        std::vector<asio::ip::udp::endpoint> eps;
        for (const auto& r : results) eps.push_back(r.endpoint());
        resolved(ec, eps);
      });
}

void UdpOutbound::SendWaiting() {
  while (!lookingUp_ && !waiting_.empty()) {
    // The entry is moved out and popped before SendTo, which may set lookingUp_ and stop the loop.
    WaitingSend next = std::move(waiting_.front());
    waiting_.pop_front();
    SendTo(next.buffer, next.target, std::move(next.handler));
  }
}

std::optional<asio::ip::udp::endpoint> UdpOutbound::Choose(
    const std::vector<asio::ip::udp::endpoint>& candidates, asio::error_code& ec,
    std::optional<Refusal>& refusal) const {
  // If the local endpoint cannot be read, that error is returned and no candidate is tried.
  auto local = c_.local_endpoint(ec);
  if (ec) return std::nullopt;
  // A v6 socket is taken as dual-stack; OpenUdpOutbound clears v6_only on the v6 sockets it opens.
  bool dualStack = local.address().is_v6();
  for (auto ep : candidates) {
    if (auto refused = guard_ ? guard_->Check(ep.address(), ep.port()) : std::nullopt) {
      if (!refusal) refusal = refused;
      continue;
    }
    if (ep.address().is_v4() && dualStack) {
      return asio::ip::udp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
    }
    // An IPv6 candidate cannot go out of an IPv4-only socket.
    if (ep.address().is_v6() && !dualStack) continue;
    return ep;
  }
  // access_denied when any candidate was refused, else address_family_not_supported, which an
  // empty list also yields.
  ec = refusal ? asio::error::access_denied : asio::error::address_family_not_supported;
  return std::nullopt;
}

void UdpOutbound::SendResolved(asio::const_buffer buffer, const std::string& target,
                               const std::vector<asio::ip::udp::endpoint>& candidates,
                               hy2::IoHandler handler) {
  asio::error_code ec;
  std::optional<Refusal> refusal;
  auto chosen = Choose(candidates, ec, refusal);
  if (!chosen) {
    // refusal is set only when guard_ exists, so guard_ is non-null here; the target is recorded
    // as the client wrote it.
    if (refusal) guard_->Record(client_, target, *refusal);
    asio::post(c_.get_executor(), [handler = std::move(handler), ec] { handler(ec, 0); });
    return;
  }
  c_.async_send_to(buffer, *chosen,
                   [this, handler = std::move(handler)](const asio::error_code& ec, std::size_t n) {
                     // Bytes that moved are counted even when ec is set.
                     if (n > 0 && stats_)
                       stats_->bytesUp.fetch_add(static_cast<std::int64_t>(n),
                                                 std::memory_order_relaxed);
                     handler(ec, n);
                   });
}

void UdpOutbound::Close() {
  asio::error_code ignored;
  // This cancels only an asio lookup; a LookupThread lookup has no cancel here and its handler
  // still runs.
  resolver_.cancel();
  c_.close(ignored);
  // Their handlers hold the session that holds this relay.
  for (auto& w : waiting_) {
    // Each queued handler gets operation_aborted on the loop, never inside Close.
    asio::post(c_.get_executor(),
               [handler = std::move(w.handler)] { handler(asio::error::operation_aborted, 0); });
  }
  waiting_.clear();
}

asio::ip::udp::endpoint UdpOutbound::LocalEndpoint() const {
  asio::error_code ec;
  // A failure to read it yields a default endpoint, not an error.
  return c_.local_endpoint(ec);
}

base::Result<std::unique_ptr<hy2::OutboundUdp>> OpenUdpOutbound(
    asio::io_context& io, const hy2::OutboundClient& client, std::shared_ptr<LiveStats> stats,
    std::shared_ptr<TargetGuard> guard, std::shared_ptr<LookupThread> lookups) {
  asio::ip::udp::socket socket(io);
  asio::error_code ec;
  // Dual-stack first so one socket reaches IPv4 and IPv6 targets alike; a
  // system without IPv6 falls back to IPv4 only.
  socket.open(asio::ip::udp::v6(), ec);
  // With v6_only off, IPv4 targets are reached as v4-mapped addresses, which Choose relies on.
  if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
  // Port 0 lets the system pick the local port.
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
  // A failure at any of the three steps closes the socket and retries with IPv4 alone.
  if (ec) {
    asio::error_code ignored;
    socket.close(ignored);
    ec.clear();
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  }
  if (ec) return base::Error("listen udp: " + base::LowerFirst(ec.message()));
  hy2::IgnorePortUnreachable(socket);
  // Sends and reads that cannot go at once report it instead of blocking
  // the loop (TrySendTo, TryReceiveFrom).
  socket.non_blocking(true, ec);
  if (ec) return base::Error("listen udp: " + base::LowerFirst(ec.message()));
  // A target's burst arrives while the loop serves other work; the
  // system's default buffer holds only about a hundred datagrams. The
  // memory is taken only while datagrams wait.
  asio::error_code ignored;
  // Failure is ignored; the system may grant less than asked.
  socket.set_option(asio::socket_base::receive_buffer_size(kUdpRelayReceiveBuffer), ignored);
  return std::unique_ptr<hy2::OutboundUdp>(std::make_unique<UdpOutbound>(
      std::move(socket), client, std::move(stats), std::move(guard), std::move(lookups)));
}

}  // namespace hysrv
