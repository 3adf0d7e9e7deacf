/*
 * Dials outbound TCP for proxy clients: parses the target, resolves it unless it is a literal
 * address, filters the answers through the TargetGuard, and races connection attempts in the order
 * InterleaveFamilies gives. A DialState holds one dial and is kept alive by the handlers it
 * queues; every path ends in Finish, which acts at most once, cancels the timers, resolver and
 * pending sockets, and calls the handler. All of its callbacks run on the io_context, so done_
 * needs no lock. The winning socket is wrapped in a TcpConn and then in a CountingConn that adds
 * transferred bytes to the shared counters.
 */
#include "hysrv/tcp_dial.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <optional>

#include "base/strings.h"

namespace hysrv {
namespace {

// Addresses in the order they are tried: IPv6 first, then the families
// take turns, so one family that does not answer cannot hold up the other.
std::vector<asio::ip::tcp::endpoint> InterleaveFamilies(
    const std::vector<asio::ip::tcp::endpoint>& all) {
  // Answers 4a, 6a, 4b, 6b, 4c give 6a, 4a, 6b, 4b, 4c; the order within each family is kept.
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
class DialState : public std::enable_shared_from_this<DialState> {
 public:
  DialState(asio::io_context& io, hy2::OutboundClient client, std::string target,
            const TcpDialSettings& settings, hy2::Outbound::DialHandler handler)
      : io_(io),
        resolver_(io),
        timer_(io),
        stagger_(io),
        client_(std::move(client)),
        target_(std::move(target)),
        stats_(settings.stats),
        guard_(settings.guard),
        lookup_(settings.lookup),
        handler_(std::move(handler)) {}

  void Start(std::chrono::milliseconds timeout) {
    auto hp = base::SplitHostPortNeedingPort(target_);
    if (!hp.ok()) {
      // The error is posted rather than delivered at once, so the handler never runs inside
      // StartTcpDial.
      asio::post(io_, [self = shared_from_this(), err = hp.error()] {
        self->Finish(base::Error("dial tcp: " + err.message()));
      });
      return;
    }
    // One limit over the lookup and every attempt; its callback does nothing when cancelled or
    // when the dial already ended.
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->done_) return;
      self->Finish(base::Error("dial tcp " + self->target_ + ": i/o timeout"));
    });
    asio::ip::address addr;
    std::uint16_t port = 0;
    // When LiteralEndpoint succeeds the lookup is skipped; the post keeps the handler from running
    // inside Start here as well.
    if (LiteralEndpoint(*hp, addr, port)) {
      asio::post(io_, [self = shared_from_this(), addr, port] {
        self->Candidates({asio::ip::tcp::endpoint(addr, port)});
      });
      return;
    }
    // Kept for the lookup error text, since hp does not outlive Start.
    host_ = hp->host;
    auto resolved = [self = shared_from_this()](const asio::error_code& ec,
                                                std::vector<asio::ip::tcp::endpoint> eps) {
      if (self->done_) return;
      if (ec) {
        self->Finish(
            base::Error("dial tcp: lookup " + self->host_ + ": " + base::LowerFirst(ec.message())));
        return;
      }
      self->Candidates(std::move(eps));
    };
    // A lookup hook from the settings replaces the system resolver; both paths end in the same
    // resolved callback.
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

  // Reached through the weak pointer StartTcpDial returns; a dial that already finished ignores
  // it.
  void Cancel() {
    if (!done_) Finish(base::Error("dial tcp " + target_ + ": operation was canceled"));
  }

 private:
  using SocketPtr = std::shared_ptr<asio::ip::tcp::socket>;

  void Candidates(std::vector<asio::ip::tcp::endpoint> all) {
    if (done_) return;
    // An empty answer list, like answers that are all refused below, ends the dial without any
    // connection attempt.
    if (all.empty()) {
      Finish(base::Error("dial tcp " + target_ + ": no addresses"));
      return;
    }
    // A name with reachable and refused answers is dialled on the
    // reachable ones alone.
    std::vector<asio::ip::tcp::endpoint> allowed;
    std::optional<Refusal> firstRefusal;
    for (const auto& ep : all) {
      // With no guard every answer is allowed; of the refusals only the first is kept, for the
      // message and the record.
      auto refusal = guard_ ? guard_->Check(ep.address(), ep.port()) : std::nullopt;
      if (!refusal) {
        allowed.push_back(ep);
      } else if (!firstRefusal) {
        firstRefusal = refusal;
      }
    }
    if (allowed.empty()) {
      // Reached only with a guard set, since without one every endpoint is allowed and the list
      // was not empty.
      guard_->Record(client_, target_, *firstRefusal);
      Finish(base::Error(RefusalMessage(target_, *firstRefusal)));
      return;
    }
    endpoints_ = InterleaveFamilies(allowed);
    StartNext();
  }

  void StartNext() {
    if (done_) return;
    // Once every address has been started, the dial fails here only when no attempt is pending;
    // otherwise the last pending connect or the overall timer decides.
    if (next_ == endpoints_.size()) {
      if (attempts_.empty()) Finish(base::Error(firstError_));
      return;
    }
    const auto ep = endpoints_[next_++];
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    asio::error_code ec;
    socket->open(ep.protocol(), ec);
    // A socket that cannot be opened counts as a failed address, and the next one is tried at
    // once.
    if (ec) {
      NoteError(ep, "socket", ec);
      StartNext();
      return;
    }
    attempts_.push_back(socket);
    socket->async_connect(ep, [self = shared_from_this(), socket, ep](const asio::error_code& ec) {
      if (self->done_) return;
      // Removed before the outcome is handled, so when the last address fails attempts_ is already
      // empty and StartNext ends the dial.
      self->Forget(socket);
      if (ec) {
        self->NoteError(ep, "connect", ec);
        self->StartNext();
        return;
      }
      self->Won(socket);
    });
    // Not answering is not failing: the next address gets its turn after
    // the stagger, without giving up on this one.
    stagger_.expires_after(kStagger);
    // Each call re-arms the single stagger timer, which cancels the earlier wait, whose handler
    // then sees an error and does nothing; so 250 ms without news starts the next address, and a
    // failed connect, which calls StartNext at once, also restarts the stagger.
    stagger_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->StartNext();
    });
  }

  // Option failures are ignored; the connection is used either way.
  void Won(const SocketPtr& socket) {
    asio::error_code ignored;
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    socket->set_option(asio::socket_base::keep_alive(true), ignored);
    // Forget already took the winner out of attempts_ and its socket is moved into the TcpConn, so
    // Finish closes only the losing attempts.
    Finish(std::unique_ptr<hy2::OutboundTcp>(
        std::make_unique<CountingConn>(std::make_unique<TcpConn>(std::move(*socket)), stats_)));
  }

  void Forget(const SocketPtr& socket) {
    attempts_.erase(std::remove(attempts_.begin(), attempts_.end(), socket), attempts_.end());
  }

  void NoteError(const asio::ip::tcp::endpoint& ep, const char* op, const asio::error_code& ec) {
    // Only the first error is kept; later failures of other addresses do not replace it.
    if (firstError_.empty())
      firstError_ = "dial tcp " + EndpointText(ep.address(), ep.port()) + ": " + op + ": " +
                    base::LowerFirst(ec.message());
  }

  // done_ turns every later callback, timer expiry and cancel into a no-op.
  void Finish(base::Result<std::unique_ptr<hy2::OutboundTcp>> result) {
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
    // The handler is moved into a local before the call, so the state no longer holds the caller's
    // handler once it has finished.
    auto handler = std::move(handler_);
    handler(std::move(result));
  }

  static constexpr std::chrono::milliseconds kStagger{250};

  asio::io_context& io_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer timer_;
  asio::steady_timer stagger_;
  hy2::OutboundClient client_;
  std::string target_;
  std::string host_;
  std::shared_ptr<LiveStats> stats_;
  std::shared_ptr<TargetGuard> guard_;
  TcpLookup lookup_;
  hy2::Outbound::DialHandler handler_;
  std::vector<asio::ip::tcp::endpoint> endpoints_;
  size_t next_ = 0;
  std::vector<SocketPtr> attempts_;
  std::string firstError_;
  bool done_ = false;
};

}  // namespace

void CountingConn::AsyncRead(hy2::ReadBuffers buffers, hy2::IoHandler handler) {
  // The caller's handler travels inside the pending operation: callers keep
  // this object alive from their handlers, and a loop that stops with the
  // operation still queued must free that handler, or the pair would keep
  // each other alive for good.
  conn_->AsyncRead(
      buffers, [stats = stats_, h = std::move(handler)](const asio::error_code& ec, std::size_t n) {
        // Bytes read from the target count as download; a read that returns nothing adds nothing.
        if (n > 0)
          stats->bytesDown.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        h(ec, n);
      });
}

void CountingConn::AsyncWrite(asio::const_buffer buffer, hy2::IoHandler handler) {
  conn_->AsyncWrite(
      buffer, [stats = stats_, h = std::move(handler)](const asio::error_code& ec, std::size_t n) {
        // Bytes written to the target count as upload, including any part written before an error.
        if (n > 0)
          stats->bytesUp.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        h(ec, n);
      });
}

// The synchronous read is counted the same way as AsyncRead.
std::size_t CountingConn::TryRead(hy2::ReadBuffers buffers, asio::error_code& ec) {
  std::size_t n = conn_->TryRead(buffers, ec);
  if (n > 0) stats_->bytesDown.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return n;
}

std::size_t TcpConn::TryRead(hy2::ReadBuffers buffers, asio::error_code& ec) {
  // Non-blocking from the first try on; asio's own operations are not
  // affected by it.
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, ec);
    if (ec) return 0;
  }
  // With the socket non-blocking, read_some reports would_block in ec instead of waiting when no
  // data is ready.
  return socket_.read_some(buffers, ec);
}

void TcpConn::AsyncRead(hy2::ReadBuffers buffers, hy2::IoHandler handler) {
  socket_.async_read_some(buffers, std::move(handler));
}

void TcpConn::AsyncWrite(asio::const_buffer buffer, hy2::IoHandler handler) {
  // async_write completes only when the whole buffer is written or an error occurs, unlike the
  // read side, which takes whatever is available.
  asio::async_write(socket_, buffer, std::move(handler));
}

void TcpConn::ShutdownWrite() {
  asio::error_code ignored;
  // Half-close: the target sees the end of the stream while reads from it can go on.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpConn::Close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

hy2::Outbound::CancelDial StartTcpDial(asio::io_context& io, const hy2::OutboundClient& client,
                                       const std::string& target, const TcpDialSettings& settings,
                                       hy2::Outbound::DialHandler handler) {
  // The state is kept alive by the handlers it queues, not by this function.
  auto state = std::make_shared<DialState>(io, client, target, settings, std::move(handler));
  state->Start(settings.timeout);
  // The cancel function holds only a weak pointer, so it keeps no finished dial alive and does
  // nothing once the state is gone.
  return [weak = std::weak_ptr<DialState>(state)] {
    if (auto s = weak.lock()) s->Cancel();
  };
}

}  // namespace hysrv
