// One QUIC connection: settings, packet input, timers, connection IDs and
// the stream events that ngtcp2 reports, handed on to HTTP/3 or the relays.

#include "hy2/connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "hy2/connection_util.h"
#include "hy2/library_memory.h"

namespace hy2 {

uint64_t NowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

Connection::Connection(Server::Impl* server, const Endpoint& remote, const Endpoint& local)
    : server_(server),
      remote_(remote),
      local_(local),
      clientAddr_(AddressText(remote)),
      tls_(server->config()),
      h3_(server->config(), *this),
      scheduler_(server->datagramCounters()),
      timer_(server->io()),
      tcpRelay_(server->config(), declaredRate_, *this),
      udpRelay_(server->io(), server->config(), *this) {
  scheduler_.SetSources(&h3_, &tcpRelay_.source());
}

Connection::~Connection() {
  // The sessions hold pointers into ngtcp2's connection.
  tls_.Release();
  if (conn_) ngtcp2_conn_del(conn_);
}

void Connection::MoveTo(Admission::Stage stage) {
  server_->admission().Move(clientIp_, stage_, stage);
  stage_ = stage;
}

bool Connection::Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* originalDcid) {
  clientIp_ = remote_.address();
  const ServerConfig& cfg = server_->config();

  ngtcp2_cid scid;
  scid.datalen = kScidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = OnRecvCryptoData;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAckedStreamDataOffset;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnGetNewConnectionId;
  cb.remove_connection_id = OnRemoveConnectionId;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = OnStreamReset;
  cb.extend_max_remote_streams_bidi = OnExtendMaxRemoteStreamsBidi;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = OnRecvDatagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = OnStreamStopSending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_window = cfg.connectionReceiveWindow;
  settings.max_stream_window = cfg.streamReceiveWindow;
  settings.handshake_timeout = Nanos(cfg.handshakeTimeout);
  settings.max_tx_udp_payload_size = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg.streamReceiveWindow;
  params.initial_max_stream_data_bidi_remote = cfg.streamReceiveWindow;
  params.initial_max_stream_data_uni = cfg.streamReceiveWindow;
  params.initial_max_data = cfg.connectionReceiveWindow;
  params.initial_max_streams_bidi = cfg.maxIncomingStreams;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = Nanos(cfg.idleTimeout);
  params.max_datagram_frame_size = cfg.maxDatagramFrameSize;
  // Receive slots are this large; no path needs more.
  params.max_udp_payload_size = 4096;
  params.original_dcid = hd.dcid;
  if (originalDcid) {
    // The client came back with our Retry token: its first ID is in the
    // token, and the one it uses now is the one our Retry gave it.
    params.original_dcid = *originalDcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  const auto& secret = server_->resetSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                   secret.size(), &scid) != 0) {
    return false;
  }

  ngtcp2_path path = MakePath(local_, remote_);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             QuicMemory(), this) != 0) {
    conn_ = nullptr;
    return false;
  }
  if (!tls_.Start(conn_, server_->priority(), server_->credentials())) return false;

  auto self = shared_from_this();
  // The relays' pending I/O keeps the connection, not just the relay, alive.
  tcpRelay_.Start(conn_, std::shared_ptr<TcpRelay>(self, &tcpRelay_));
  udpRelay_.Start(std::shared_ptr<UdpRelay>(self, &udpRelay_));
  for (const ngtcp2_cid* cid : {&hd.dcid, static_cast<const ngtcp2_cid*>(&scid)}) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    cids_.push_back(key);
    server_->AddRoute(key, self);
  }
  MoveTo(Admission::Stage::kHandshake);
  return true;
}

void Connection::OnPacket(const ReceivedDatagram& d) {
  if (state_ == State::kClosing) {
    // Repeat the close, less and less often, for peers that missed it.
    if (++packetsSinceClose_ >= (std::size_t{1} << std::min<std::size_t>(closeReplies_, 16))) {
      packetsSinceClose_ = 0;
      ++closeReplies_;
      if (!closePacket_.empty()) {
        server_->Send(closePacket_.data(), closePacket_.size(), d.remote, d.local);
      }
    }
    return;
  }
  if (state_ != State::kActive) return;
  auto self = shared_from_this();
  ngtcp2_path path = MakePath(d.local, d.remote);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data, d.len, Now());
  if (rv != 0) {
    HandleError(rv);
    return;
  }
  // Not inside the crypto callback that completes the handshake: it is
  // still working with the session.
  if (tls_.active() && ngtcp2_conn_get_handshake_completed(conn_)) tls_.Release();
  rv = declaredRate_.ApplyPending(conn_, Now());
  if (rv != 0) {
    HandleError(rv);
    return;
  }
  server_->MarkDirty(this);
}

ngtcp2_tstamp Connection::Expiry() const {
  return std::min<ngtcp2_tstamp>(ngtcp2_conn_get_expiry(conn_), authDeadline_);
}

void Connection::ArmTimer() {
  if (state_ != State::kActive) return;
  ngtcp2_tstamp expiry = Expiry();
  // Every acknowledgement moves the loss timer on, and every flush the
  // pacing time; re-arming for each costs a system call that reprograms the
  // kernel's timer. A timer that is due no later than needed stays: if it
  // fires early, OnTimer only arms it again.
  if (expiry >= timerExpiry_) return;
  timerExpiry_ = expiry;
  ngtcp2_tstamp now = Now();
  auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->OnTimer();
  });
}

void Connection::OnTimer() {
  timerExpiry_ = UINT64_MAX;
  if (state_ != State::kActive) return;
  auto self = shared_from_this();
  ngtcp2_tstamp now = Now();
  if (now < Expiry()) {
    ArmTimer();
    return;
  }
  if (!authed_ && now >= authDeadline_) {
    authDeadline_ = UINT64_MAX;
    // Kept alive by PINGs alone, it would hold its slot for ever.
    ApplicationClose(kH3NoError, "not authenticated in time");
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    HandleError(rv);
    return;
  }
  Flush();
}

int Connection::OnHandshakeCompleted(ngtcp2_conn* conn, void* userData) {
  auto* c = static_cast<Connection*>(userData);
  if (!c->h3_.started() && !c->h3_.Start(conn)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (const auto& hooks = c->server_->config().hooks) hooks->HandshakeCompleted(c->remote_);
  if (!c->authed_) {
    c->MoveTo(Admission::Stage::kAwaitingAuth);
    c->authDeadline_ = Now() + Nanos(c->server_->config().authTimeout);
  }
  return 0;
}

void Connection::OnRand(uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, destlen);
}

int Connection::OnGetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token,
                                     std::size_t cidlen, void* userData) {
  auto* c = static_cast<Connection*>(userData);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  const auto& secret = c->server_->resetSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->cids_.push_back(key);
  c->server_->AddRoute(key, c->shared_from_this());
  return 0;
}

int Connection::OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
  auto* c = static_cast<Connection*>(userData);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->server_->RemoveRoute(key, c);
  c->cids_.erase(std::remove(c->cids_.begin(), c->cids_.end(), key), c->cids_.end());
  return 0;
}

int Connection::OnRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                                 const uint8_t* data, std::size_t datalen, void* userData) {
  if (static_cast<Connection*>(userData)->tls_.active()) {
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, userData);
  }
  // After the handshake a client has no TLS message left to send.
  ngtcp2_conn_set_tls_alert(conn, GNUTLS_A_UNEXPECTED_MESSAGE);
  return NGTCP2_ERR_CRYPTO;
}

int Connection::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t streamId, uint64_t,
                                 const uint8_t* data, std::size_t datalen, void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (!IsClientBidi(streamId)) return c->FeedHttp3(streamId, data, datalen, fin);
  if (c->tcpRelay_.Feed(streamId, data, datalen, fin)) return 0;
  if (c->OwnedByHttp3(streamId)) return c->FeedHttp3(streamId, data, datalen, fin);
  if (c->rejected_.count(streamId)) {
    c->Consume(streamId, datalen);
    return 0;
  }
  return c->ClassifyStream(streamId, data, datalen, fin);
}

int Connection::ClassifyStream(int64_t streamId, const uint8_t* data, std::size_t len, bool fin) {
  // A new bidirectional stream: its first varint says whether it is an
  // HTTP/3 request or a proxy request.
  auto& pending = unclassified_[streamId];
  pending.insert(pending.end(), data, data + len);
  uint64_t type = 0;
  std::size_t n = protocol::ReadVarint(protocol::ByteView(pending.data(), pending.size()), type);
  if (n == 0 && !fin) return 0;
  std::vector<uint8_t> bytes = std::move(pending);
  unclassified_.erase(streamId);
  if (n != 0 && type == protocol::kTCPRequestType) {
    if (!authed_) {
      rejected_.insert(streamId);
      Consume(streamId, bytes.size());
      ngtcp2_conn_shutdown_stream(conn_, streamId, kH3RequestRejected);
      return 0;
    }
    Consume(streamId, n);
    tcpRelay_.Open(streamId, bytes.data() + n, bytes.size() - n, fin);
    return 0;
  }
  h3_.Adopt(streamId);
  return FeedHttp3(streamId, bytes.data(), bytes.size(), fin);
}

int Connection::FeedHttp3(int64_t streamId, const uint8_t* data, std::size_t len, bool fin) {
  if (!h3_.started() && !h3_.Start(conn_)) return NGTCP2_ERR_CALLBACK_FAILURE;
  return h3_.Feed(streamId, data, len, fin);
}

void Connection::Consume(int64_t streamId, std::size_t n) {
  if (n == 0 || state_ != State::kActive) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, streamId, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

int Connection::FailHttp3(int liberr) {
  pendingClose_.emplace();
  ngtcp2_connection_close_error_set_application_error(
      &*pendingClose_, nghttp3_err_infer_quic_app_error_code(liberr), nullptr, 0);
  pendingError_ = base::Error(std::string("http3: ") + nghttp3_strerror(liberr));
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

int Connection::OnAckedStreamDataOffset(ngtcp2_conn*, int64_t streamId, uint64_t offset,
                                        uint64_t datalen, void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  if (c->tcpRelay_.Acked(streamId, offset + datalen)) return 0;
  return c->OwnedByHttp3(streamId) ? c->h3_.Acked(streamId, datalen) : 0;
}

int Connection::OnStreamOpen(ngtcp2_conn*, int64_t streamId, void* userData) {
  static_cast<Connection*>(userData)->opened_.insert(streamId);
  return 0;
}

int Connection::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t streamId, uint64_t appErrorCode,
                              void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  // ngtcp2 hands the peer a new stream only for streams it never reported
  // as opened; the others are ours to give back.
  if (c->opened_.erase(streamId)) {
    if (IsClientBidi(streamId)) {
      ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(c->conn_, 1);
    }
  }
  c->unclassified_.erase(streamId);
  c->rejected_.erase(streamId);
  if (c->tcpRelay_.Closed(streamId)) return 0;
  if (!c->OwnedByHttp3(streamId)) return 0;
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) appErrorCode = kH3NoError;
  return c->h3_.Closed(streamId, appErrorCode);
}

int Connection::OnStreamReset(ngtcp2_conn*, int64_t streamId, uint64_t, uint64_t appErrorCode,
                              void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  if (c->tcpRelay_.Reset(streamId, appErrorCode)) return 0;
  if (c->unclassified_.erase(streamId)) {
    c->rejected_.insert(streamId);
    return 0;
  }
  return c->OwnedByHttp3(streamId) ? c->h3_.ShutdownRead(streamId) : 0;
}

int Connection::OnStreamStopSending(ngtcp2_conn*, int64_t streamId, uint64_t, void* userData,
                                    void*) {
  auto* c = static_cast<Connection*>(userData);
  if (c->tcpRelay_.StopSending(streamId)) return 0;
  return c->OwnedByHttp3(streamId) ? c->h3_.ShutdownRead(streamId) : 0;
}

int Connection::OnExtendMaxRemoteStreamsBidi(ngtcp2_conn*, uint64_t maxStreams, void* userData) {
  static_cast<Connection*>(userData)->h3_.SetMaxClientStreams(maxStreams);
  return 0;
}

int Connection::OnExtendMaxStreamData(ngtcp2_conn*, int64_t streamId, uint64_t, void* userData,
                                      void*) {
  auto* c = static_cast<Connection*>(userData);
  if (c->tcpRelay_.Unblock(streamId)) return 0;
  return c->OwnedByHttp3(streamId) ? c->h3_.Unblock(streamId) : 0;
}

int Connection::OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, std::size_t datalen,
                               void* userData) {
  auto* c = static_cast<Connection*>(userData);
  // A connection that is ending relays nothing more.
  if (c->authed_ && c->state_ == State::kActive && !c->pendingClose_) {
    c->udpRelay_.OnMessage(data, datalen);
  }
  return 0;
}

bool Connection::Authenticate(const std::string& auth, uint64_t rxRate, bool& fresh) {
  fresh = false;
  if (authed_) return true;
  AuthResult result = server_->config().hooks->Authenticate(clientAddr_, auth, rxRate);
  if (!result.ok) return false;
  fresh = true;
  authed_ = true;
  id_ = result.id;
  authDeadline_ = UINT64_MAX;
  MoveTo(Admission::Stage::kAuthenticated);
  return true;
}

void Connection::Authenticated(uint64_t rxRate) {
  const auto& hooks = server_->config().hooks;
  hooks->LogOnlineState(id_, true);
  hooks->Connect(clientAddr_, id_, declaredRate_.Accept(rxRate));
}

bool Connection::LogTraffic(uint64_t up, uint64_t down) {
  if (server_->config().hooks->LogTraffic(id_, up, down)) return true;
  ApplicationClose(kTrafficLimitReached, "traffic limit reached");
  return false;
}

void Connection::ScheduleFlush() {
  server_->ScheduleFlush(this);
}

std::size_t Connection::MaxDatagramPayload() {
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size < 4) return 0;
  uint64_t frame = std::min<uint64_t>(params->max_datagram_frame_size, 65535);
  // A DATAGRAM frame is its type byte, a length varint and the payload.
  uint64_t byFrame = frame - 1 - (frame > 16386 ? 4 : frame > 65 ? 2 : 1);
  std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Short header (up to 1 + 20 + 4 bytes) and the AEAD tag (16), plus the
  // frame header again for safety.
  constexpr std::size_t kOverhead = 1 + 20 + 4 + 16 + 5;
  std::size_t byPath = path > kOverhead ? path - kOverhead : 0;
  return std::min<std::size_t>(byFrame, byPath);
}

bool Connection::QueueDatagrams(std::vector<protocol::Bytes>& fragments) {
  return scheduler_.QueueDatagrams(fragments);
}

DatagramCounters& Connection::datagramCounters() {
  return server_->datagramCounters();
}

// ngtcp2 behind the scheduler's writer, and the endpoint behind its sink.
class Connection::Writer : public PacketWriter, public BatchSink {
 public:
  explicit Writer(Connection& c) : c_(c), ts_(Now()) { ngtcp2_path_storage_zero(&ps_); }

  ngtcp2_tstamp ts() const { return ts_; }

  ngtcp2_ssize WriteDatagram(PacketPath& path, uint8_t* buf, std::size_t cap,
                             const std::vector<uint8_t>& payload, bool& accepted) override {
    ngtcp2_vec v{const_cast<uint8_t*>(payload.data()), payload.size()};
    ngtcp2_pkt_info pi{};
    int taken = 0;
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(c_.conn_, &ps_.path, &pi, buf, cap, &taken,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts_);
    accepted = taken != 0;
    if (n > 0) path = c_.PathOf(ps_.path);
    return n;
  }

  ngtcp2_ssize WriteStream(PacketPath& path, uint8_t* buf, std::size_t cap, const StreamData& data,
                           ngtcp2_ssize& consumed) override {
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (data.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c_.conn_, &ps_.path, &pi, buf, cap, &consumed, flags,
                                               data.id, data.vecs, data.count, ts_);
    if (n > 0) path = c_.PathOf(ps_.path);
    return n;
  }

  std::size_t MaxDatagramPayload() override { return c_.MaxDatagramPayload(); }

  void SendBatch(const uint8_t* data, std::size_t len, std::size_t segment,
                 const PacketPath& path) override {
    c_.server_->SendBatch(data, len, segment, path.to, path.from);
  }

 private:
  Connection& c_;
  ngtcp2_tstamp ts_;
  ngtcp2_path_storage ps_;
};

void Connection::Flush() {
  if (state_ != State::kActive) return;
  if (server_->sendsHeld()) {
    // The endpoint flushes us once the socket took what it holds.
    server_->MarkDirty(this);
    return;
  }
  auto self = shared_from_this();
  auto& buffer = server_->txBuffer();
  Writer writer(*this);
  // Room for the largest packet the path may probe: ngtcp2 keeps ordinary
  // packets to the path's current maximum and writes a discovery probe only
  // when it fits.
  std::size_t maxPacket = std::min(buffer.size() - SendScheduler::kMaxBatchBytes,
                                   ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  int maxPackets = static_cast<int>(std::clamp<std::size_t>(
      BurstBytes() / std::max<std::size_t>(maxPacket, 1), 1, kMaxPacketsPerFlush));
  auto outcome = scheduler_.Write(writer, writer, buffer.data(), maxPacket, maxPackets);
  server_->NotePathPayload(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  if (outcome.error != 0) {
    HandleError(outcome.error);
    return;
  }
  if (outcome.more) server_->ScheduleFlush(this);
  ngtcp2_conn_update_pkt_tx_time(conn_, writer.ts());
  ArmTimer();
}

std::size_t Connection::BurstBytes() const {
  // ngtcp2 sizes bursts by the shortest round trip seen, which on a LAN or
  // loopback is a fraction of a millisecond: ten packets, then a timer and
  // a system call to wait for the next ten. A millisecond's worth at the
  // pacing rate, as Linux TCP sizes its offload bursts, keeps the rate the
  // same with a few times fewer wake-ups.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  constexpr double kBurstNanos = 1e6;
  auto byRate = static_cast<std::size_t>(std::min(stat.pacing_rate * kBurstNanos, 1e9));
  // At most what the kernel takes in two segmented sends: one (60 KB) is
  // only half a millisecond from 120 MB/s on, and every wake-up then costs
  // a timer, a poll and a flush for less.
  return std::max(ngtcp2_conn_get_send_quantum(conn_),
                  std::min(byRate, kMaxBatchesPerFlush * SendScheduler::kMaxBatchBytes));
}

PacketPath Connection::PathOf(const ngtcp2_path& path) {
  // Replies follow the client when it moves; the latest path is the one to
  // use for packets written outside the scheduler.
  if (path.remote.addrlen > 0) remote_ = ToEndpoint(path.remote);
  if (path.local.addrlen > 0) local_ = ToEndpoint(path.local);
  return {remote_, local_};
}

}  // namespace hy2
