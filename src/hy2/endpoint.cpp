/*
 * Binds the UDP socket and runs the server's endpoint loop on whichever thread calls Serve. Each
 * read wake-up drains the socket through ReceiveBatch, and each datagram goes through
 * HandleDatagram. There it is routed by its Destination Connection ID to a Connection, answered
 * with version negotiation, a stateless reset or a Retry, or admitted as a new Connection.
 * Connections write by marking themselves dirty, and FlushDirty flushes each one once per pass.
 * Packets the socket refuses wait in held_ until WaitWritable sees the socket writable again.
 * RequestClose may come from any thread; it and Serve agree under mu_, and Shutdown, guarded by
 * shutDown_, tears everything down once.
 */
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#endif

#include "base/strings.h"
#include "hy2/connection.h"
#include "hy2/hy2.h"
#include "hy2/reset_secret.h"

namespace hy2 {

namespace {

// Removes one pair of enclosing brackets, so "[::1]" becomes "::1"; anything else, including a
// lone "[", comes back unchanged.
std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

std::string AddressText(const asio::ip::udp::endpoint& endpoint) {
  asio::ip::address addr = endpoint.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(endpoint.port());
  return addr.to_string() + ":" + std::to_string(endpoint.port());
}

// The host may be bracketed, empty, an address literal or a name. Each failure comes back with a
// "lookup", "socket", "setsockopt" or "bind" prefix and the system message with its first letter
// lowered.
base::Result<asio::ip::udp::socket> BindUdp(asio::io_context& io, const std::string& host,
                                            uint16_t port) {
  std::string h = StripBrackets(host);
  asio::error_code ec;
  asio::ip::udp::endpoint endpoint;
  bool dualStack = false;
  // An empty host or "::" listens on every IPv6 address with IPV6_V6ONLY cleared below, so IPv4
  // clients reach the same socket as mapped addresses.
  if (h.empty() || h == "::") {
    endpoint = asio::ip::udp::endpoint(asio::ip::address_v6::any(), port);
    dualStack = true;
  } else {
    asio::ip::address addr = asio::ip::make_address(h, ec);
    if (ec) {
      // A name: the first address the system resolver gives.
      asio::ip::udp::resolver resolver(io);
      auto results = resolver.resolve(h, std::to_string(port), ec);
      if (ec || results.empty()) {
        return base::Error("lookup " + h + ": " +
                           base::LowerFirst(ec ? ec.message() : "no addresses"));
      }
      // Only the first resolved endpoint is used; its family decides whether the socket is IPv4 or
      // IPv6.
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = asio::ip::udp::endpoint(addr, port);
    }
  }
  asio::ip::udp::socket socket(io);
  socket.open(endpoint.protocol(), ec);
  if (ec) return base::Error("socket: " + base::LowerFirst(ec.message()));
  if (dualStack) {
    socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) return base::Error("setsockopt: " + base::LowerFirst(ec.message()));
  }
  socket.bind(endpoint, ec);
  if (ec) return base::Error("bind: " + base::LowerFirst(ec.message()));
  return socket;
}

// ---------------------------------------------------------------------------

Server::Impl::Impl(asio::io_context& io, asio::ip::udp::socket socket, ServerConfig config)
    : io_(io),
      udp_(std::move(socket)),
      held_([this](const uint8_t* data, std::size_t len, std::size_t segment, const Endpoint& to,
                   const Endpoint& from) { return udp_.Send(data, len, segment, to, from); }),
      config_(std::move(config)),
      work_(asio::make_work_guard(io)) {
  // Built after config_ has been moved in, so it reads the stored configuration.
  admission_ = std::make_unique<Admission>(config_);
  // Key for Retry tokens, new in each process, so tokens issued before a restart no longer verify.
  gnutls_rnd(GNUTLS_RND_RANDOM, retrySecret_.data(), retrySecret_.size());
  // Scratch space for the packets the endpoint writes itself (version negotiation, resets, Retry);
  // 64 KiB holds any UDP payload.
  txBuffer_.resize(65536);
}

// Connections are abandoned before the sets drop their references; the TLS objects are freed last,
// and only if Init created them.
Server::Impl::~Impl() {
  for (auto& c : connections_) c->Abandon();
  connections_.clear();
  routes_.clear();
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Checks the configuration in order and returns the first failure; TLS objects allocated before a
// later failure are freed by the destructor.
base::Status Server::Impl::Init() {
  if (!config_.hooks) return base::Error("hooks are required");
  if (!config_.outbound) return base::Error("outbound is required");
  if (!config_.getCertificate && config_.certificates.empty()) {
    return base::Error("a certificate or a certificate callback is required");
  }
  if (!udp_.isOpen()) return base::Error("socket is not open");
  // A data directory we cannot write costs only the resets after the next
  // restart, not the server.
  auto secret = LoadOrCreateResetSecret(config_.resetSecretPath);
  // A second attempt with an empty path; Init fails only if that fails too.
  if (!secret.ok()) secret = LoadOrCreateResetSecret("");
  if (!secret.ok()) return secret.error();
  resetSecret_ = *secret;
  int rv = gnutls_certificate_allocate_credentials(&credentials_);
  if (rv != 0) return base::Error("tls credentials: " + base::GnutlsErrorText(rv));
  // The certificate is chosen per handshake by TlsSession::RetrieveCertificate, not loaded here.
  gnutls_certificate_set_retrieve_function2(credentials_, &TlsSession::RetrieveCertificate);
  // TLS 1.3 only, as QUIC requires, limited to the listed AEAD ciphers, and with middlebox
  // compatibility mode off, since QUIC does not use it.
  rv = gnutls_priority_init2(&priority_,
                             "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-"
                             "GCM:+CHACHA20-POLY1305:+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE",
                             nullptr, GNUTLS_PRIORITY_INIT_DEF_APPEND);
  if (rv != 0) return base::Error("tls priority: " + base::GnutlsErrorText(rv));
  return udp_.Configure();
}

// Blocks the calling thread in the loop until Shutdown stops it. It then returns the error that
// stopped it, or "server closed". Any call after the first fails with kAlreadyRunning.
base::Status Server::Impl::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (serving_) return base::Error("server is already serving", base::ErrorKind::kAlreadyRunning);
    serving_ = true;
    // Close came first and has already shut everything on its own thread.
    if (closeRequested_.load()) return base::Error("server closed");
  }
  // The first read wait is queued before run so the loop has work; restart clears a stopped state
  // left by an earlier stop.
  StartReceive();
  io_.restart();
  io_.run();
  // The loop has stopped here; serveError_ is set only when Shutdown was given an error, such as a
  // socket failure.
  std::lock_guard<std::mutex> lock(mu_);
  if (serveError_) return *serveError_;
  return base::Error("server closed");
}

// Any thread may call this any number of times; only the first call acts.
void Server::Impl::RequestClose() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checking and setting under mu_ makes this call and Serve agree on which of them came first.
    if (closeRequested_.exchange(true)) return;
    running = serving_;
  }
  // While the loop runs, Shutdown is posted to it, since the loop's state belongs to that thread.
  if (running) {
    asio::post(io_, [this] { Shutdown(std::nullopt); });
  } else {
    // No loop owns the socket yet, so it is safe to release it here; the
    // port must not stay taken until the server is destroyed.
    Shutdown(std::nullopt);
  }
}

// Closes every connection, drops routes and held sends, closes the socket and stops the loop. An
// error is kept for Serve to return; with none, Serve reports "server closed".
void Server::Impl::Shutdown(std::optional<base::Error> error) {
  if (shutDown_) return;
  shutDown_ = true;
  closeRequested_.store(true);
  if (error) {
    std::lock_guard<std::mutex> lock(mu_);
    serveError_ = error;
  }
  // Iterates a copy, so connections_ may change while each connection closes.
  auto connections = connections_;
  for (auto& c : connections) c->CloseByServer();
  connections_.clear();
  routes_.clear();
  connectionCount_.store(0);
  held_.Clear();
  udp_.Close();
  // Releasing the work guard lets run return once nothing else is pending.
  work_.reset();
  // Outbound work of the host (dial timers and the like) must not keep
  // Serve running once the server is closed.
  io_.stop();
}

// Waits for readability rather than reading, so ReceiveBatch can drain the socket itself; each
// completion re-arms the wait until shutdown.
void Server::Impl::StartReceive() {
  if (shutDown_) return;
  udp_.socket().async_wait(asio::ip::udp::socket::wait_read, [this](const asio::error_code& ec) {
    if (shutDown_) return;
    if (ec) {
      // An aborted wait comes from closing the socket and is not a failure; any other error stops
      // the server.
      if (ec == asio::error::operation_aborted) return;
      Shutdown(base::Error("read udp: " + base::LowerFirst(ec.message())));
      return;
    }
    ReceiveBatch();
    StartReceive();
  });
}

void Server::Impl::ReceiveBatch() {
  // Draining many datagrams per wake-up lets each connection answer a whole
  // burst with one flush (fewer, fuller packets).
  auto st = udp_.ReceiveQueued([this](const ReceivedDatagram& d) {
    if (!shutDown_) HandleDatagram(d);
  });
  // A receive failure stops the server; otherwise the connections marked during the batch are
  // flushed before the next wait.
  if (!st.ok()) {
    Shutdown(st.error());
    return;
  }
  FlushDirty();
}

void Server::Impl::HandleDatagram(const ReceivedDatagram& d) {
  const uint8_t* data = d.data;
  const std::size_t len = d.len;
  const Endpoint& from = d.remote;
  // The hook sees every datagram, empty ones included, before anything is decoded.
  if (config_.hooks) config_.hooks->DatagramReceived(from);
  if (len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Tell a client that opens with another version which one we speak;
    // only for full-sized packets, so that we never answer with more than
    // we were sent.
    if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    // A random value for the unused bits of the Version Negotiation header.
    uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    ngtcp2_ssize n =
        ngtcp2_pkt_write_version_negotiation(txBuffer_.data(), txBuffer_.size(), unused, vc.scid,
                                             vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) Send(txBuffer_.data(), static_cast<std::size_t>(n), from, d.local);
    return;
  }
  if (rv != 0) return;  // garbage
  // Routes are keyed by the raw DCID bytes; passing kScidLength to the decoder lets it split short
  // headers, which carry no length.
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = routes_.find(dcid);
  if (it != routes_.end()) {
    auto conn = it->second;  // may remove itself from the routes
    conn->OnPacket(d);
    return;
  }
  // A short-header packet (high bit clear) for an unknown DCID gets a reset; an unknown
  // long-header packet can only try to open a connection.
  if (!(data[0] & 0x80)) {
    SendStatelessReset(d, vc.dcid, vc.dcidlen);
    return;
  }
  // Only a client Initial may open a connection.
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept rejects anything that is not an acceptable first client packet.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // Set only from a valid Retry token, which proves the address and carries the DCID the client
  // first used.
  std::optional<ngtcp2_cid> originalDcid;
  if (hd.token.len > 0) {
    originalDcid = VerifyRetryToken(hd, from);
    // A token we did not issue, or an old one: a fresh Retry gets an honest
    // client through.
    if (!originalDcid && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return;
  }
  // Admission judges from the address and whether it is already validated: refuse silently, ask
  // for a Retry, or accept.
  switch (admission_->Judge(from.address(), originalDcid.has_value())) {
    case Admission::Verdict::kRefuse:
      return;
    case Admission::Verdict::kRetry:
      SendRetry(hd, d);
      return;
    case Admission::Verdict::kAccept:
      break;
  }
  // Registered only after Init succeeds; a connection that fails Init is dropped with no reply.
  auto conn = std::make_shared<Connection>(this, from, d.local);
  if (!conn->Init(hd, originalDcid ? &*originalDcid : nullptr)) return;
  connections_.insert(conn);
  connectionCount_.store(connections_.size());
  conn->OnPacket(d);
}

void Server::Impl::SendStatelessReset(const ReceivedDatagram& d, const uint8_t* dcid,
                                      std::size_t dcidlen) {
  // Smaller than the trigger, so two servers can never ping-pong, and no
  // smaller than a real short-header packet could be.
  constexpr std::size_t kMinReset =
      NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1 + NGTCP2_STATELESS_RESET_TOKENLEN;
  // Only IDs of our length can be ours. The reset must be shorter than its trigger yet no shorter
  // than kMinReset, so triggers of kMinReset + 1 bytes or fewer get nothing.
  if (dcidlen != kScidLength || d.len <= kMinReset + 1) return;
  auto now = std::chrono::steady_clock::now();
  // Fixed one-second windows: at most kMaxResetsPerSecond resets per window across all senders,
  // with the counter restarting once a window has passed.
  if (now - resetWindowStart_ >= std::chrono::seconds(1)) {
    resetWindowStart_ = now;
    resetsInWindow_ = 0;
  }
  if (resetsInWindow_ >= kMaxResetsPerSecond) return;
  ++resetsInWindow_;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  // The token depends only on the reset secret and the CID. A secret kept across restarts
  // therefore lets a peer recognise a reset for a connection from before.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_.data(), resetSecret_.size(),
                                                   &cid) != 0) {
    return;
  }
  // The reset is one byte shorter than the trigger, capped at 42: a 1200-byte trigger gets a
  // 42-byte reset and a 30-byte one a 29-byte reset, with random bytes filling the part before the
  // token.
  std::size_t size = std::min<std::size_t>(d.len - 1, 42);
  uint8_t random[64];
  gnutls_rnd(GNUTLS_RND_NONCE, random, sizeof random);
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(txBuffer_.data(), size, token, random,
                                                    size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n > 0) Send(txBuffer_.data(), static_cast<std::size_t>(n), d.remote, d.local);
}

// Issues a fresh random server CID and a token binding the client's address, that CID and the
// client's original DCID to the current time; the client must repeat its Initial carrying it.
void Server::Impl::SendRetry(const ngtcp2_pkt_hd& hd, const ReceivedDatagram& d) {
  ngtcp2_cid scid;
  scid.datalen = kScidLength;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenLen = ngtcp2_crypto_generate_retry_token(
      token, retrySecret_.data(), retrySecret_.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(d.remote.data()),
      static_cast<ngtcp2_socklen>(d.remote.size()), &scid, &hd.dcid, NowNanos());
  if (tokenLen < 0) return;
  ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(txBuffer_.data(), txBuffer_.size(), hd.version, &hd.scid, &scid,
                                &hd.dcid, token, static_cast<std::size_t>(tokenLen));
  if (n > 0) Send(txBuffer_.data(), static_cast<std::size_t>(n), d.remote, d.local);
}

std::optional<ngtcp2_cid> Server::Impl::VerifyRetryToken(const ngtcp2_pkt_hd& hd,
                                                         const Endpoint& from) {
  // Only Retry tokens are checked; any other token yields nothing, and the caller goes on with the
  // address unvalidated.
  if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid odcid;
  // Fails for a token older than kRetryTokenLifetime, for another address, or one not made with
  // this process's retrySecret_.
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retrySecret_.data(),
                                       retrySecret_.size(), hd.version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                       kRetryTokenLifetime, NowNanos()) != 0) {
    return std::nullopt;
  }
  return odcid;
}

// Replaces whatever connection the CID pointed to before.
void Server::Impl::AddRoute(const std::string& cid, const std::shared_ptr<Connection>& conn) {
  routes_[cid] = conn;
}

// Erases only while the route still belongs to conn, so a leaving connection cannot drop a CID now
// routed to another.
void Server::Impl::RemoveRoute(const std::string& cid, const Connection* conn) {
  auto it = routes_.find(cid);
  if (it != routes_.end() && it->second.get() == conn) routes_.erase(it);
}

// Sets the connection's admission stage to kNone and removes it from connections_, the count and
// the dirty set, so no later flush reaches it.
void Server::Impl::Forget(const std::shared_ptr<Connection>& conn) {
  conn->MoveTo(Admission::Stage::kNone);
  connections_.erase(conn);
  connectionCount_.store(connections_.size());
  dirty_.erase(conn.get());
}

// No flush is posted; ReceiveBatch calls FlushDirty after its batch, and ScheduleFlush covers
// marks made elsewhere.
void Server::Impl::MarkDirty(Connection* conn) {
  dirty_.insert(conn);
}

void Server::Impl::ScheduleFlush(Connection* conn) {
  dirty_.insert(conn);
  PostFlush();
}

// At most one flush is posted at a time; marks made before it runs are flushed with it.
void Server::Impl::PostFlush() {
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(io_, [this] {
    flushPosted_ = false;
    FlushDirty();
  });
}

// Flushes each dirty connection once, from a snapshot, since Flush may mark connections again.
void Server::Impl::FlushDirty() {
  // While the socket holds refused packets, writing more would only grow
  // the pile; the connections stay marked until it drains.
  if (dirty_.empty() || shutDown_ || held_.holding()) return;
  std::vector<Connection*> batch(dirty_.begin(), dirty_.end());
  dirty_.clear();
  for (Connection* c : batch) {
    // A connection removed during this loop is no longer registered.
    auto self = c->weak_from_this().lock();
    if (!self || !connections_.count(self)) continue;
    self->Flush();
  }
  // Connections marked again meanwhile (one that yielded after a full
  // share, or one woken by another's callbacks) go at the next turn of the
  // loop, after the socket and the timers had theirs.
  if (!dirty_.empty() && !held_.holding()) PostFlush();
}

// A single packet is a batch whose one segment is the whole length.
void Server::Impl::Send(const uint8_t* data, std::size_t len, const Endpoint& to,
                        const Endpoint& from) {
  SendBatch(data, len, len, to, from);
}

void Server::Impl::SendBatch(const uint8_t* data, std::size_t len, std::size_t segment,
                             const Endpoint& to, const Endpoint& from) {
  if (!udp_.isOpen()) return;
  // held_ keeps what the socket refused; its false return starts a wait for writability.
  if (!held_.Send(data, len, segment, to, from)) WaitWritable();
}

// Keeps one write wait at a time. When it fires, held_ resends what it kept and the wait repeats
// while the socket still refuses. Once drained, the connections that held off are flushed.
void Server::Impl::WaitWritable() {
  if (waitingWritable_ || shutDown_) return;
  waitingWritable_ = true;
  udp_.socket().async_wait(asio::ip::udp::socket::wait_write, [this](const asio::error_code& ec) {
    waitingWritable_ = false;
    if (ec || shutDown_) return;
    if (!held_.Resume()) {
      WaitWritable();
      return;
    }
    FlushDirty();
  });
}

// ---------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::Create(asio::io_context& io,
                                                     asio::ip::udp::socket socket,
                                                     ServerConfig config) {
  auto impl = std::make_unique<Impl>(io, std::move(socket), std::move(config));
  // An Impl whose Init fails is destroyed here, and only its error is returned.
  if (auto st = impl->Init(); !st.ok()) return st.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Status Server::Serve() {
  return impl_->Serve();
}

void Server::Close() {
  impl_->RequestClose();
}

// Atomic, so any thread may read it without going through the loop.
std::size_t Server::ConnectionCount() const {
  return impl_->connectionCount_.load();
}

std::size_t Server::LargestPathPayload() const {
  return impl_->largestPathPayload_.load();
}

// Read on the loop thread; if the loop does not answer within 10 seconds, default counters are
// returned.
DatagramCounters Server::DatagramCounters() const {
  return impl_->ReadOnLoop([impl = impl_.get()] { return impl->datagramCounters(); });
}

}  // namespace hy2
