/*
 * Runs a QUIC server on one UDP socket: it binds the socket, receives datagrams in batches, routes
 * each one by destination connection ID to its Connection, and accepts new connections from client
 * Initial packets. Serve runs the io_context on the calling thread. Each wake-up flows
 * StartReceive → ReceiveBatch → HandleDatagram, then FlushDirty lets every connection that marked
 * itself dirty send in one pass. Close may be called from any thread: mu_ guards serving_ and
 * serveError_, and closeRequested_ and connectionCount_ are atomics. Shutdown runs on the loop, or
 * directly if the loop was never started.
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

#include "hy2/connection.h"
#include "hy2/hy2.h"
#include "hy2/udp_socket.h"

namespace hy2 {

namespace {

// Lowercases only a leading ASCII capital, so system messages fit after a prefix: "Connection
// refused" becomes "connection refused".
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Drops one enclosing pair of brackets, so "[::1]" becomes "::1"; "[" or "[x" is returned
// unchanged.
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

// An empty host or "::" binds the IPv6 wildcard with v6_only off, so one socket takes both
// families. A literal address is used as given, and anything else is resolved. Each error names
// the failing step.
base::Result<asio::ip::udp::socket> BindUdp(asio::io_context& io, const std::string& host,
                                            uint16_t port) {
  std::string h = StripBrackets(host);
  asio::error_code ec;
  asio::ip::udp::endpoint endpoint;
  bool dualStack = false;
  if (h.empty() || h == "::") {
    endpoint = asio::ip::udp::endpoint(asio::ip::address_v6::any(), port);
    dualStack = true;
  } else {
    asio::ip::address addr = asio::ip::make_address(h, ec);
    if (ec) {
      // A name: the first address the system resolver gives.
      asio::ip::udp::resolver resolver(io);
      // Only the first result is tried; a failed bind does not fall back to later ones.
      auto results = resolver.resolve(h, std::to_string(port), ec);
      if (ec || results.empty()) {
        return base::Error("lookup " + h + ": " + LowerFirst(ec ? ec.message() : "no addresses"));
      }
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = asio::ip::udp::endpoint(addr, port);
    }
  }
  asio::ip::udp::socket socket(io);
  socket.open(endpoint.protocol(), ec);
  if (ec) return base::Error("socket: " + LowerFirst(ec.message()));
  if (dualStack) {
    // Has to be set before bind.
    socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) return base::Error("setsockopt: " + LowerFirst(ec.message()));
  }
  socket.bind(endpoint, ec);
  if (ec) return base::Error("bind: " + LowerFirst(ec.message()));
  return socket;
}

// ---------------------------------------------------------------------------

Server::Impl::Impl(asio::io_context& io, asio::ip::udp::socket socket, ServerConfig config)
    : io_(io),
      socket_(std::move(socket)),
      config_(std::move(config)),
      work_(asio::make_work_guard(io)) {
  // Fresh random bytes for every server instance.
  gnutls_rnd(GNUTLS_RND_RANDOM, resetSecret_.data(), resetSecret_.size());
  // 32 slots of 4096 bytes = 131072, one slot per recvmmsg message on Linux. Elsewhere a single
  // receive may use the whole buffer.
  rxBuffer_.resize(32 * 4096);
  // Holds the version negotiation packets written in HandleDatagram.
  txBuffer_.resize(65536);
}

// Connections are abandoned, not closed, and the GnuTLS handles are freed only after they are
// released. Init may have failed midway, so only non-null handles are freed.
Server::Impl::~Impl() {
  for (auto& c : connections_) c->Abandon();
  connections_.clear();
  routes_.clear();
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// The config is checked before any GnuTLS state is allocated. Handles allocated before a later
// failure are freed by the destructor.
base::Status Server::Impl::Init() {
  if (!config_.hooks) return base::Error("hooks are required");
  if (!config_.outbound) return base::Error("outbound is required");
  if (!config_.getCertificate && config_.certificates.empty()) {
    return base::Error("a certificate or a certificate callback is required");
  }
  if (!socket_.is_open()) return base::Error("socket is not open");
  int rv = gnutls_certificate_allocate_credentials(&credentials_);
  if (rv != 0) return base::Error("tls credentials: " + base::GnutlsErrorText(rv));
  // The certificate is picked per handshake by the callback, not stored in the credentials.
  gnutls_certificate_set_retrieve_function2(credentials_, &Connection::RetrieveCertificate);
  // Limits the handshake to TLS 1.3 with the listed ciphers.
  rv = gnutls_priority_init2(&priority_,
                             "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-"
                             "GCM:+CHACHA20-POLY1305:+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE",
                             nullptr, GNUTLS_PRIORITY_INIT_DEF_APPEND);
  if (rv != 0) return base::Error("tls priority: " + base::GnutlsErrorText(rv));
  asio::error_code ec;
  // Without this, receive_from on the non-Linux path would block the loop instead of returning
  // would_block.
  socket_.non_blocking(true, ec);
  if (ec) return base::Error("socket: " + LowerFirst(ec.message()));
  IgnorePeerUnreachable(socket_);
  // Bursts from many clients arrive between two turns of the loop; the
  // defaults drop them.
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  // Failures of either buffer size go unchecked; local_endpoint overwrites ec.
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  localEndpoint_ = socket_.local_endpoint(ec);
  if (ec) return base::Error("socket: " + LowerFirst(ec.message()));
  return base::Ok();
}

// Blocks until Shutdown stops the loop. serving_ is never reset, so any second call gets
// kAlreadyRunning. The result is a socket error stored by Shutdown, or otherwise "server closed".
base::Status Server::Impl::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (serving_) return base::Error("server is already serving", base::ErrorKind::kAlreadyRunning);
    serving_ = true;
    // Close came first and has already shut everything on its own thread.
    if (closeRequested_.load()) return base::Error("server closed");
  }
  StartReceive();
  // A context that was stopped or ran out of work earlier would return from run at once without
  // this.
  io_.restart();
  io_.run();
  std::lock_guard<std::mutex> lock(mu_);
  if (serveError_) return *serveError_;
  return base::Error("server closed");
}

// The exchange makes only the first call act. A running loop gets Shutdown posted so it runs on
// the loop's thread.
void Server::Impl::RequestClose() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closeRequested_.exchange(true)) return;
    running = serving_;
  }
  if (running) {
    asio::post(io_, [this] { Shutdown(std::nullopt); });
  } else {
    // No loop owns the socket yet, so it is safe to release it here; the
    // port must not stay taken until the server is destroyed.
    Shutdown(std::nullopt);
  }
}

// shutDown_ is touched only on the loop thread or before any loop runs, which makes repeated calls
// harmless.
void Server::Impl::Shutdown(std::optional<base::Error> error) {
  if (shutDown_) return;
  shutDown_ = true;
  closeRequested_.store(true);
  if (error) {
    std::lock_guard<std::mutex> lock(mu_);
    serveError_ = error;
  }
  // A copy, because CloseByServer can call Forget and erase from connections_ during the loop.
  auto connections = connections_;
  for (auto& c : connections) c->CloseByServer();
  connections_.clear();
  routes_.clear();
  connectionCount_.store(0);
  asio::error_code ec;
  socket_.close(ec);
  // Dropping the work guard alone would not end run while other handlers are pending; stop does.
  work_.reset();
  // Outbound work of the host (dial timers and the like) must not keep
  // Serve running once the server is closed.
  io_.stop();
}

// Waits for readability instead of receiving, so ReceiveBatch can drain with its own buffers; each
// batch re-arms the wait.
void Server::Impl::StartReceive() {
  if (shutDown_) return;
  socket_.async_wait(asio::ip::udp::socket::wait_read, [this](const asio::error_code& ec) {
    if (shutDown_) return;
    if (ec) {
      // Closing the socket in Shutdown cancels the wait with this code.
      if (ec == asio::error::operation_aborted) return;
      Shutdown(base::Error("read udp: " + LowerFirst(ec.message())));
      return;
    }
    ReceiveBatch();
    StartReceive();
  });
}

// On Linux, up to 8 rounds × 32 = 256 datagrams per wake-up; the other path has the same cap. A
// single FlushDirty follows.
void Server::Impl::ReceiveBatch() {
  // Draining many datagrams per wake-up lets each connection answer a whole
  // burst with one flush (fewer, fuller packets).
#if defined(__linux__)
  constexpr int kBatch = 32;
  constexpr std::size_t kSlot = 4096;
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iovs;
  std::array<sockaddr_storage, kBatch> addrs;
  // The cap lets other handlers on the loop run between bursts.
  for (int round = 0; round < 8 && !shutDown_; ++round) {
    for (int i = 0; i < kBatch; ++i) {
      // Message i lands at offset i × 4096 of rxBuffer_.
      iovs[i] = {rxBuffer_.data() + i * kSlot, kSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(socket_.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // ICMP errors surface here; they concern one peer.
      if (errno == EINTR || errno == ECONNREFUSED || errno == ECONNRESET) continue;
      Shutdown(base::Error("read udp: " + LowerFirst(std::strerror(errno))));
      return;
    }
    for (int i = 0; i < n && !shutDown_; ++i) {
      // Larger than any packet a peer may send us: not QUIC.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      asio::ip::udp::endpoint from;
      // Copies the kernel's address and sizes the endpoint to that family's length.
      std::memcpy(from.data(), &addrs[i], msgs[i].msg_hdr.msg_namelen);
      from.resize(msgs[i].msg_hdr.msg_namelen);
      HandleDatagram(rxBuffer_.data() + i * kSlot, msgs[i].msg_len, from);
    }
    // A short batch means the socket queue is empty.
    if (n < kBatch) break;
  }
#else
  for (int i = 0; i < 256 && !shutDown_; ++i) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    std::size_t n = socket_.receive_from(asio::buffer(rxBuffer_), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      // ICMP errors surface here on some systems; they concern one peer.
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
      Shutdown(base::Error("read udp: " + LowerFirst(ec.message())));
      return;
    }
    // Each datagram reuses the start of the buffer; HandleDatagram is done with it before the next
    // receive.
    HandleDatagram(rxBuffer_.data(), n, from);
  }
#endif
  FlushDirty();
}

void Server::Impl::HandleDatagram(const uint8_t* data, std::size_t len,
                                  const asio::ip::udp::endpoint& from) {
  if (len == 0) return;
  ngtcp2_version_cid vc;
  // kScidLength tells the decoder how long the destination ID is in short-header packets, which
  // carry no length.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Tell a client that opens with another version which one we speak;
    // only for full-sized packets, so that we never answer with more than
    // we were sent.
    if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    uint8_t unused = 0;
    // Random bits for the unused header bits.
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    ngtcp2_ssize n =
        ngtcp2_pkt_write_version_negotiation(txBuffer_.data(), txBuffer_.size(), unused, vc.scid,
                                             vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) Send(txBuffer_.data(), static_cast<std::size_t>(n), from);
    return;
  }
  if (rv != 0) return;  // garbage
  // The raw ID bytes are the routes_ key.
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = routes_.find(dcid);
  if (it != routes_.end()) {
    auto conn = it->second;  // may remove itself from the routes
    conn->OnPacket(data, len, from);
    return;
  }
  // Only a client Initial may open a connection.
  if (!(data[0] & 0x80)) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto conn = std::make_shared<Connection>(this, from);
  // A connection whose Init fails is never registered.
  if (!conn->Init(hd)) return;
  // Registered before its first packet, so everything it calls during OnPacket finds it.
  connections_.insert(conn);
  connectionCount_.store(connections_.size());
  conn->OnPacket(data, len, from);
}

void Server::Impl::AddRoute(const std::string& cid, const std::shared_ptr<Connection>& conn) {
  // Replaces any earlier owner of this ID.
  routes_[cid] = conn;
}

void Server::Impl::RemoveRoute(const std::string& cid, const Connection* conn) {
  auto it = routes_.find(cid);
  // Erases only if the route still points at this connection, so a stale owner cannot remove a
  // reassigned ID.
  if (it != routes_.end() && it->second.get() == conn) routes_.erase(it);
}

void Server::Impl::Forget(const std::shared_ptr<Connection>& conn) {
  connections_.erase(conn);
  connectionCount_.store(connections_.size());
  // Removing the raw pointer keeps FlushDirty from reaching a connection that is gone.
  dirty_.erase(conn.get());
}

void Server::Impl::MarkDirty(Connection* conn) {
  // Posts nothing; the flush at the end of ReceiveBatch picks it up.
  dirty_.insert(conn);
}

void Server::Impl::ScheduleFlush(Connection* conn) {
  dirty_.insert(conn);
  // At most one flush is posted at a time, however many connections ask.
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(io_, [this] {
    flushPosted_ = false;
    FlushDirty();
  });
}

void Server::Impl::FlushDirty() {
  // A Flush may mark connections dirty again; the loop repeats until none remain.
  while (!dirty_.empty() && !shutDown_) {
    std::vector<Connection*> batch(dirty_.begin(), dirty_.end());
    dirty_.clear();
    for (Connection* c : batch) {
      // A connection removed during this loop is no longer registered.
      auto self = c->weak_from_this().lock();
      if (!self || !connections_.count(self)) continue;
      self->Flush();
    }
  }
}

void Server::Impl::Send(const uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& to) {
  // During Shutdown the socket stays open until the connections have closed, so their last packets
  // still go out.
  if (shutDown_ && !socket_.is_open()) return;
  asio::error_code ec;
  socket_.send_to(asio::buffer(data, len), to, 0, ec);
  // A full send buffer loses the packet like the network would; QUIC's loss
  // recovery resends and the congestion controller slows down.
  (void)ec;
}

// data holds back-to-back packets of `segment` bytes, the last possibly shorter: len 3000 with
// segment 1200 sends 1200, 1200 and 600. With UDP_SEGMENT the kernel splits one sendmsg into those
// packets.
void Server::Impl::SendBatch(const uint8_t* data, std::size_t len, std::size_t segment,
                             const asio::ip::udp::endpoint& to) {
  if (!socket_.is_open()) return;
#if defined(__linux__) && defined(UDP_SEGMENT)
  // A single packet skips the control message.
  if (gso_ && len > segment) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    ssize_t rv;
    do {
      rv = ::sendmsg(socket_.native_handle(), &msg, 0);
    } while (rv < 0 && errno == EINTR);
    if (rv >= 0) return;
    // A device or kernel without segmentation offload: send one by one
    // from now on. A full buffer is a loss like any other.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) return;
    // Stays off for the rest of this server's life.
    gso_ = false;
  }
#endif
  // Sends one packet at a time, same split as the segmentation path.
  for (std::size_t off = 0; off < len; off += segment) {
    Send(data + off, std::min(segment, len - off), to);
  }
}

// ---------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Impl's destructor abandons whatever connections remain.
Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::Create(asio::io_context& io,
                                                     asio::ip::udp::socket socket,
                                                     ServerConfig config) {
  auto impl = std::make_unique<Impl>(io, std::move(socket), std::move(config));
  // A failed Init destroys impl and returns its error.
  if (auto st = impl->Init(); !st.ok()) return st.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Status Server::Serve() {
  return impl_->Serve();
}

void Server::Close() {
  impl_->RequestClose();
}

std::size_t Server::ConnectionCount() const {
  // Atomic, so any thread can read it while Serve runs.
  return impl_->connectionCount_.load();
}

}  // namespace hy2
