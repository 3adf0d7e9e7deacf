#include "hy2/connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/post.hpp>
#include <charconv>
#include <cstring>

#include "hy2/library_memory.h"

namespace hy2 {

namespace {

constexpr uint64_t kH3NoError = 0x100;
constexpr uint64_t kH3InternalError = 0x102;
constexpr uint64_t kH3RequestRejected = 0x10b;
constexpr uint64_t kH3RequestCancelled = 0x10c;
// What Hysteria 2 servers close with when the traffic logger says stop.
constexpr uint64_t kTrafficLimitReached = 0x107;

constexpr std::size_t kMaxRelayChunk = 32768;
constexpr std::size_t kMaxDatagramQueue = 1024;
constexpr std::size_t kMaxUdpSessions = 1024;
constexpr std::size_t kMaxUdpSendsInFlight = 64;
// Payload bytes of one connection waiting for their outbound send (a send
// may wait for a name lookup); beyond it datagrams are dropped.
constexpr std::size_t kMaxUdpSendBytes = 4 << 20;
constexpr int kMaxPacketsPerFlush = 64;
// Largest batch handed to the kernel in one send (segmentation offload
// takes at most 64 KiB).
constexpr std::size_t kMaxBatchBytes = 60000;

ngtcp2_tstamp Now() {
  return NowNanos();
}

uint64_t Nanos(std::chrono::milliseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string RandomPadding(std::size_t minLen, std::size_t maxLen) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t r[2];
  gnutls_rnd(GNUTLS_RND_NONCE, r, sizeof r);
  std::size_t len = minLen + ((r[0] << 8 | r[1]) % (maxLen - minLen + 1));
  std::string out(len, 'a');
  std::vector<uint8_t> bytes(len);
  gnutls_rnd(GNUTLS_RND_NONCE, bytes.data(), bytes.size());
  for (std::size_t i = 0; i < len; ++i) out[i] = kAlphabet[bytes[i] % (sizeof(kAlphabet) - 1)];
  return out;
}

// Peer-chosen text ends up in log lines; keep it short and printable.
std::string Printable(const uint8_t* data, std::size_t len) {
  std::string out;
  for (std::size_t i = 0; i < len && out.size() < 128; ++i) {
    char ch = static_cast<char>(data[i]);
    out.push_back(ch >= 0x20 && ch < 0x7f ? ch : '?');
  }
  return out;
}

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string Lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

bool IsClientBidi(int64_t id) {
  return (id & 0x3) == 0;
}

bool NameMatches(const std::string& pattern, const std::string& name) {
  std::string p = Lower(pattern), n = Lower(name);
  if (p == n) return true;
  if (p.size() > 2 && p[0] == '*' && p[1] == '.') {
    auto dot = n.find('.');
    return dot != std::string::npos && n.substr(dot + 1) == p.substr(2);
  }
  return false;
}

Endpoint ToEndpoint(const ngtcp2_addr& addr) {
  Endpoint ep;
  std::memcpy(ep.data(), addr.addr, addr.addrlen);
  ep.resize(addr.addrlen);
  return ep;
}

ngtcp2_addr ToAddr(const Endpoint& ep) {
  // ngtcp2 copies the addresses it keeps.
  return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
          static_cast<ngtcp2_socklen>(ep.size())};
}

ngtcp2_path MakePath(const Endpoint& local, const Endpoint& remote) {
  return {ToAddr(local), ToAddr(remote), nullptr};
}

}  // namespace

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
      timer_(server->io()) {}

Connection::~Connection() {
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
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
  cb.stream_close = OnStreamClose;
  cb.stream_open = OnStreamOpen;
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

  if (gnutls_init(&tls_,
                  GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    tls_ = nullptr;
    return false;
  }
  if (gnutls_priority_set(tls_, server_->priority()) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return false;
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, server_->credentials()) != 0) {
    return false;
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  connRef_.get_conn = GetConn;
  connRef_.user_data = this;
  gnutls_session_set_ptr(tls_, &connRef_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  auto self = shared_from_this();
  for (const ngtcp2_cid* cid : {&hd.dcid, static_cast<const ngtcp2_cid*>(&scid)}) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    cids_.push_back(key);
    server_->AddRoute(key, self);
  }
  MoveTo(Admission::Stage::kHandshake);
  return true;
}

int Connection::OnRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                                 const uint8_t* data, std::size_t datalen, void* userData) {
  if (static_cast<Connection*>(userData)->tls_) {
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, userData);
  }
  // After the handshake a client has no TLS message left to send.
  ngtcp2_conn_set_tls_alert(conn, GNUTLS_A_UNEXPECTED_MESSAGE);
  return NGTCP2_ERR_CRYPTO;
}

ngtcp2_conn* Connection::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

int Connection::RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t*, int,
                                    const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** pcert,
                                    unsigned int* pcertLength, gnutls_privkey_t* privkey) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  auto* c = static_cast<Connection*>(ref->user_data);
  char name[256];
  std::size_t len = sizeof name;
  unsigned int type = 0;
  std::string sni;
  if (gnutls_server_name_get(session, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
    sni.assign(name, strnlen(name, std::min(len, sizeof name)));
  }
  const ServerConfig& cfg = c->server_->config();
  std::shared_ptr<const base::TlsCertificate> cert;
  if (c->certificateAsked_) {
    // GnuTLS may ask again within one handshake (one try per key type);
    // the host's callback is asked once per handshake.
    cert = c->certificate_;
    if (!cert) return -1;
  } else if (cfg.getCertificate) {
    c->certificateAsked_ = true;
    auto r = cfg.getCertificate(sni);
    if (!r.ok() || !r.value()) return -1;
    cert = r.value();
  } else {
    c->certificateAsked_ = true;
    for (const auto& candidate : cfg.certificates) {
      if (!candidate) continue;
      if (!cert) cert = candidate;
      bool match = false;
      for (const auto& dns : candidate->dnsNames()) match = match || NameMatches(dns, sni);
      if (match) {
        cert = candidate;
        break;
      }
    }
    if (!cert) return -1;
  }
  // GnuTLS keeps using these pointers for the rest of the handshake.
  c->certificate_ = cert;
  *pcert = cert->chain();
  *pcertLength = cert->chainLength();
  *privkey = cert->key();
  return 0;
}

// ---- packets in and out ----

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
  if (tls_ && ngtcp2_conn_get_handshake_completed(conn_)) ReleaseTls();
  server_->MarkDirty(this);
}

void Connection::ReleaseTls() {
  // The session is some kilobytes that an idle connection would carry for
  // nothing: once the handshake is done, ngtcp2 holds the keys and their
  // updates, and our CRYPTO frames wait for acknowledgement in ngtcp2's own
  // buffers. Only between packets: the crypto callback that completes the
  // handshake is still working with the session.
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
  certificate_.reset();
}

void Connection::Flush() {
  if (state_ != State::kActive) return;
  if (server_->sendsHeld()) {
    // The endpoint flushes us once the socket took what it holds.
    server_->MarkDirty(this);
    return;
  }
  auto self = shared_from_this();
  auto& buffer = server_->txBuffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_tstamp ts = Now();
  // Room for the largest packet the path may probe: ngtcp2 keeps ordinary
  // packets to the path's current maximum and writes a discovery probe only
  // when it fits.
  std::size_t maxPacket =
      std::min(buffer.size() - kMaxBatchBytes, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  int packets = 0;
  batchLen_ = 0;
  int rv = WriteStreams(ps, buffer.data(), maxPacket, ts, packets);
  FlushBatch(buffer.data());
  server_->NotePathPayload(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  if (rv != 0) {
    HandleError(rv);
    return;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  ArmTimer();
}

int Connection::WriteStreams(ngtcp2_path_storage& ps, uint8_t* buf, std::size_t bufLen,
                             ngtcp2_tstamp ts, int& packets) {
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  int maxPackets = static_cast<int>(
      std::clamp<std::size_t>(quantum / std::max<std::size_t>(bufLen, 1), 1, kMaxPacketsPerFlush));
  ngtcp2_pkt_info pi{};
  int datagramMisses = 0;
  for (;;) {
    if (packets >= maxPackets) {
      // More may be waiting; give other connections and sockets a turn.
      server_->ScheduleFlush(this);
      return 0;
    }
    if (!datagrams_.empty()) {
      int accepted = 0;
      auto& d = datagrams_.front();
      if (d.size() > MaxDatagramPayload()) {
        // No packet on this path can carry it (the path shrank since it was
        // fragmented): drop it, like a lost datagram. A 0 from ngtcp2 below
        // then only means congestion or pacing.
        datagramBytes_ -= d.size();
        datagrams_.pop_front();
        continue;
      }
      ngtcp2_vec v{d.data(), d.size()};
      ngtcp2_ssize n =
          ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf + batchLen_, bufLen, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
          // Larger than the peer takes: drop it, like a lost datagram.
          datagramBytes_ -= d.size();
          datagrams_.pop_front();
          continue;
        }
        return static_cast<int>(n);
      }
      if (n == 0) return 0;  // congestion-limited; keep it for later
      if (accepted) {
        datagramBytes_ -= d.size();
        datagrams_.pop_front();
        datagramMisses = 0;
      } else if (++datagramMisses >= 2) {
        // It does not fit beside what must go first; give up on it.
        datagramBytes_ -= d.size();
        datagrams_.pop_front();
        datagramMisses = 0;
      }
      EmitPacket(ps.path, buf, static_cast<std::size_t>(n));
      ++packets;
      continue;
    }

    int64_t streamId = -1;
    int fin = 0;
    nghttp3_vec hvec[16];
    ngtcp2_vec tvec[16];
    const ngtcp2_vec* vecs = nullptr;
    std::size_t veccnt = 0;
    std::shared_ptr<TcpStream> tcp;
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
      nghttp3_ssize cnt = nghttp3_conn_writev_stream(h3_, &streamId, &fin, hvec, 16);
      if (cnt < 0) {
        pendingClose_.emplace();
        ngtcp2_connection_close_error_set_application_error(
            &*pendingClose_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(cnt)), nullptr,
            0);
        pendingError_ =
            base::Error(std::string("http3: ") + nghttp3_strerror(static_cast<int>(cnt)));
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      vecs = reinterpret_cast<const ngtcp2_vec*>(hvec);
      veccnt = static_cast<std::size_t>(cnt);
    }
    if (streamId == -1) {
      while (!sendQueue_.empty()) {
        auto it = tcpStreams_.find(sendQueue_.front());
        if (it == tcpStreams_.end()) {
          sendQueue_.pop_front();
          continue;
        }
        TcpStream& s = *it->second;
        bool hasData = s.downSent < s.downEnd;
        bool wantsFin = s.downEof && !s.finSent;
        if (s.blocked || s.quicClosed || (!hasData && !wantsFin)) {
          s.inSendQueue = false;
          sendQueue_.pop_front();
          continue;
        }
        tcp = it->second;
        break;
      }
      if (tcp) {
        TcpStream& s = *tcp;
        streamId = s.id;
        uint64_t skip = s.downSent - s.downBase;
        for (auto& chunk : s.down) {
          if (veccnt == 16) break;
          if (skip >= chunk.size()) {
            skip -= chunk.size();
            continue;
          }
          tvec[veccnt].base = chunk.data() + skip;
          tvec[veccnt].len = chunk.size() - skip;
          skip = 0;
          ++veccnt;
        }
        uint64_t offered = 0;
        for (std::size_t i = 0; i < veccnt; ++i) offered += tvec[i].len;
        fin = s.downEof && s.downSent + offered == s.downEnd;
        vecs = tvec;
      }
    }

    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + batchLen_, bufLen,
                                               &ndatalen, flags, streamId, vecs, veccnt, ts);
    auto account = [&](ngtcp2_ssize written) {
      if (written < 0 || streamId == -1) return 0;
      if (tcp) {
        tcp->downSent += static_cast<uint64_t>(written);
        if (fin && tcp->downSent == tcp->downEnd) tcp->finSent = true;
        // Round robin between busy streams.
        if (!sendQueue_.empty() && sendQueue_.front() == tcp->id) {
          sendQueue_.pop_front();
          sendQueue_.push_back(tcp->id);
        }
        return 0;
      }
      int rv = nghttp3_conn_add_write_offset(h3_, streamId, static_cast<std::size_t>(written));
      if (rv != 0) {
        pendingClose_.emplace();
        ngtcp2_connection_close_error_set_application_error(
            &*pendingClose_, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
        pendingError_ = base::Error(std::string("http3: ") + nghttp3_strerror(rv));
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (tcp) {
            tcp->blocked = true;
          } else {
            nghttp3_conn_block_stream(h3_, streamId);
          }
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (tcp) {
            tcp->finSent = true;
            tcp->downEof = true;
            tcp->downSent = tcp->downEnd;
          } else {
            nghttp3_conn_shutdown_stream_write(h3_, streamId);
          }
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (int rv = account(ndatalen); rv != 0) return rv;
          continue;
        default:
          return static_cast<int>(n);
      }
    }
    if (int rv = account(ndatalen); rv != 0) return rv;
    if (n == 0) return 0;
    EmitPacket(ps.path, buf, static_cast<std::size_t>(n));
    ++packets;
  }
}

void Connection::EmitPacket(const ngtcp2_path& path, uint8_t* base, std::size_t len) {
  Endpoint to = path.remote.addrlen > 0 ? ToEndpoint(path.remote) : remote_;
  Endpoint from = path.local.addrlen > 0 ? ToEndpoint(path.local) : local_;
  if (batchLen_ > 0 && (to != batchTo_ || from != batchFrom_ || len > batchSegment_)) {
    // Another path or a larger packet (a discovery probe): what came before
    // goes first, as its own batch.
    server_->SendBatch(base, batchLen_, batchSegment_, batchTo_, batchFrom_);
    std::memmove(base, base + batchLen_, len);
    batchLen_ = 0;
  }
  // The first packet of a batch sets its segment size.
  if (batchLen_ == 0) batchSegment_ = len;
  batchTo_ = to;
  batchFrom_ = from;
  remote_ = to;
  local_ = from;
  batchLen_ += len;
  // Packets of one batch share one size; a shorter one ends the batch.
  if (len < batchSegment_ || batchLen_ + batchSegment_ > kMaxBatchBytes) FlushBatch(base);
}

void Connection::FlushBatch(const uint8_t* base) {
  if (batchLen_ == 0) return;
  server_->SendBatch(base, batchLen_, batchSegment_, batchTo_, batchFrom_);
  batchLen_ = 0;
}

void Connection::SendPacket(const ngtcp2_path& path, const uint8_t* data, std::size_t len) {
  if (path.remote.addrlen > 0) remote_ = ToEndpoint(path.remote);
  if (path.local.addrlen > 0) local_ = ToEndpoint(path.local);
  server_->Send(data, len, remote_, local_);
}

void Connection::ArmTimer() {
  if (state_ != State::kActive) return;
  ngtcp2_tstamp expiry = std::min<ngtcp2_tstamp>(ngtcp2_conn_get_expiry(conn_), authDeadline_);
  if (expiry == timerExpiry_) return;
  timerExpiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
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
  if (!authed_ && Now() >= authDeadline_) {
    authDeadline_ = UINT64_MAX;
    // Kept alive by PINGs alone, it would hold its slot for ever.
    ApplicationClose(kH3NoError, "not authenticated in time");
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    HandleError(rv);
    return;
  }
  Flush();
}

// ---- closing ----

void Connection::HandleError(int liberr) {
  if (state_ != State::kActive) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      StartDraining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      Drop(base::Error("connection dropped"));
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      Drop(base::Error("timeout: no recent network activity"));
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      Drop(base::Error("timeout: handshake did not complete in time"));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::optional<base::Error> error;
  if (pendingClose_) {
    ccerr = *pendingClose_;
    error = pendingError_;
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    error = base::Error("tls handshake failed");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    error = base::Error(std::string("quic: ") + ngtcp2_strerror(liberr));
  }
  if (!error) error = base::Error("connection failed");
  CloseWithError(ccerr, error);
}

void Connection::CloseWithError(const ngtcp2_connection_close_error& ccerr,
                                std::optional<base::Error> error) {
  if (state_ != State::kActive) return;
  auto self = shared_from_this();
  auto& buffer = server_->txBuffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, buffer.data(),
      std::min(buffer.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)), &ccerr, Now());
  if (n <= 0) {
    Drop(std::move(error));
    return;
  }
  closePacket_.assign(buffer.data(), buffer.data() + n);
  SendPacket(ps.path, closePacket_.data(), closePacket_.size());
  state_ = State::kClosing;
  Teardown(std::move(error));
  Linger();
}

void Connection::ApplicationClose(uint64_t code, const std::string& why) {
  if (state_ != State::kActive || pendingClose_) return;
  // Callers may sit inside an ngtcp2 callback, where closing is not allowed.
  pendingClose_.emplace();
  ngtcp2_connection_close_error_set_application_error(&*pendingClose_, code, nullptr, 0);
  pendingError_ = base::Error(why);
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::post(server_->io(), [weak] {
    auto c = weak.lock();
    if (!c || c->state_ != State::kActive) return;
    ngtcp2_connection_close_error ccerr = *c->pendingClose_;
    c->CloseWithError(ccerr, c->pendingError_);
  });
}

void Connection::StartDraining() {
  if (state_ != State::kActive) return;
  auto self = shared_from_this();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  bool clean =
      ccerr.error_code == 0 || (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
                                ccerr.error_code == kH3NoError);
  std::optional<base::Error> error;
  if (!clean) {
    std::string kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                           ? "application"
                           : "transport";
    std::string text = "closed by client: " + kind + " error " + Hex(ccerr.error_code);
    if (ccerr.reason && ccerr.reasonlen) text += ": " + Printable(ccerr.reason, ccerr.reasonlen);
    error = base::Error(text);
  }
  state_ = State::kDraining;
  Teardown(std::move(error));
  Linger();
}

void Connection::Drop(std::optional<base::Error> error) {
  if (state_ == State::kGone) return;
  auto self = shared_from_this();
  state_ = State::kGone;
  Teardown(std::move(error));
  Remove();
}

void Connection::CloseByServer() {
  auto self = shared_from_this();
  if (state_ == State::kActive) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, kH3NoError, nullptr, 0);
    auto& buffer = server_->txBuffer();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &ps.path, &pi, buffer.data(),
        std::min(buffer.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)), &ccerr,
        Now());
    if (n > 0) SendPacket(ps.path, buffer.data(), static_cast<std::size_t>(n));
    state_ = State::kGone;
    Teardown(base::Error("server closed"));
  }
  state_ = State::kGone;
  timer_.cancel();
}

void Connection::Abandon() {
  state_ = State::kGone;
  for (auto& [id, s] : tcpStreams_) {
    s->finished = true;
    if (s->out) s->out->Close();
  }
  tcpStreams_.clear();
  for (auto& [id, u] : udpSessions_) {
    if (!u->closed && u->socket) u->socket->Close();
    u->closed = true;
  }
  udpSessions_.clear();
  timer_.cancel();
}

void Connection::Teardown(std::optional<base::Error> error) {
  auto streams = std::move(tcpStreams_);
  tcpStreams_.clear();
  sendQueue_.clear();
  for (auto& [id, s] : streams) {
    s->quicClosed = true;
    FinishStream(*s, error ? error : std::optional<base::Error>(base::Error("connection closed")));
  }
  auto sessions = udpSessions_;
  for (auto& [id, u] : sessions) CloseUdpSession(u, std::nullopt);
  udpSessions_.clear();
  datagrams_.clear();
  datagramBytes_ = 0;
  if (authed_ && !disconnected_) {
    disconnected_ = true;
    const auto& hooks = server_->config().hooks;
    hooks->LogOnlineState(id_, false);
    hooks->Disconnect(clientAddr_, id_, error);
  }
}

void Connection::Linger() {
  // Keep the IDs routed for a while so late packets of the peer meet the
  // close instead of starting a new connection.
  ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
  timer_.cancel();
  timerExpiry_ = UINT64_MAX;
  timer_.expires_after(std::chrono::nanoseconds(3 * pto));
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Remove();
  });
}

void Connection::Remove() {
  auto self = shared_from_this();
  state_ = State::kGone;
  timer_.cancel();
  for (const auto& cid : cids_) server_->RemoveRoute(cid, this);
  cids_.clear();
  server_->Forget(self);
}

// ---- ngtcp2 callbacks ----

int Connection::OnHandshakeCompleted(ngtcp2_conn*, void* userData) {
  auto* c = static_cast<Connection*>(userData);
  if (!c->h3_ && !c->SetupHttp3()) return NGTCP2_ERR_CALLBACK_FAILURE;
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

int Connection::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t streamId, uint64_t,
                                 const uint8_t* data, std::size_t datalen, void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (!IsClientBidi(streamId)) return c->FeedHttp3(streamId, data, datalen, fin);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    return c->OnProxyData(*it->second, data, datalen, fin);
  }
  if (c->httpStreamIds_.count(streamId)) return c->FeedHttp3(streamId, data, datalen, fin);
  if (c->rejected_.count(streamId)) {
    c->Consume(streamId, datalen);
    return 0;
  }
  // A new bidirectional stream: its first varint says whether it is an
  // HTTP/3 request or a proxy request.
  auto& pending = c->unclassified_[streamId];
  pending.insert(pending.end(), data, data + datalen);
  uint64_t type = 0;
  std::size_t n = protocol::ReadVarint(protocol::ByteView(pending.data(), pending.size()), type);
  if (n == 0 && !fin) return 0;
  std::vector<uint8_t> bytes = std::move(pending);
  c->unclassified_.erase(streamId);
  if (n != 0 && type == protocol::kTCPRequestType) {
    if (!c->authed_) {
      c->rejected_.insert(streamId);
      c->Consume(streamId, bytes.size());
      ngtcp2_conn_shutdown_stream(c->conn_, streamId, kH3RequestRejected);
      return 0;
    }
    auto s = std::make_shared<TcpStream>(streamId);
    c->tcpStreams_[streamId] = s;
    c->Consume(streamId, n);
    return c->OnProxyData(*s, bytes.data() + n, bytes.size() - n, fin);
  }
  c->httpStreamIds_.insert(streamId);
  return c->FeedHttp3(streamId, bytes.data(), bytes.size(), fin);
}

int Connection::OnAckedStreamDataOffset(ngtcp2_conn*, int64_t streamId, uint64_t offset,
                                        uint64_t datalen, void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    TcpStream& s = *it->second;
    uint64_t acked = offset + datalen;
    while (!s.down.empty() && s.downBase + s.down.front().size() <= acked) {
      s.downBase += s.down.front().size();
      s.downCapacity -= s.down.front().capacity();
      c->downBuffered_ -= s.down.front().capacity();
      s.down.pop_front();
    }
    c->PumpDown(it->second);
    c->ResumeWaitingStreams();
    return 0;
  }
  if (c->h3_ && c->IsHttp3Stream(streamId)) {
    if (nghttp3_conn_add_ack_offset(c->h3_, streamId, datalen) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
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
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    auto s = it->second;
    c->tcpStreams_.erase(it);
    // ngtcp2 is done with the stream's bytes.
    c->downBuffered_ -= s->downCapacity;
    s->downCapacity = 0;
    s->down.clear();
    c->ResumeWaitingStreams();
    s->quicClosed = true;
    s->inSendQueue = false;
    c->MaybeFinishStream(*s);
    return 0;
  }
  bool http3 = c->IsHttp3Stream(streamId);
  c->httpStreamIds_.erase(streamId);
  if (c->h3_ && http3) {
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) appErrorCode = kH3NoError;
    int rv = nghttp3_conn_close_stream(c->h3_, streamId, appErrorCode);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      c->pendingClose_.emplace();
      ngtcp2_connection_close_error_set_application_error(
          &*c->pendingClose_, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
      c->pendingError_ = base::Error(std::string("http3: ") + nghttp3_strerror(rv));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int Connection::OnStreamReset(ngtcp2_conn*, int64_t streamId, uint64_t, uint64_t appErrorCode,
                              void* userData, void*) {
  auto* c = static_cast<Connection*>(userData);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    c->AbortStream(*it->second, base::Error("stream reset by client: code " + Hex(appErrorCode)));
    return 0;
  }
  if (c->unclassified_.erase(streamId)) {
    c->rejected_.insert(streamId);
    return 0;
  }
  if (c->h3_ && c->IsHttp3Stream(streamId) &&
      nghttp3_conn_shutdown_stream_read(c->h3_, streamId) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::OnStreamStopSending(ngtcp2_conn*, int64_t streamId, uint64_t, void* userData,
                                    void*) {
  auto* c = static_cast<Connection*>(userData);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    // The client wants nothing more from the target (clients send this
    // with their FIN when they close); what it still sends is delivered.
    TcpStream& s = *it->second;
    s.downEof = true;
    s.finSent = true;
    s.downSent = s.downEnd;
    return 0;
  }
  if (c->h3_ && c->IsHttp3Stream(streamId) &&
      nghttp3_conn_shutdown_stream_read(c->h3_, streamId) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::OnExtendMaxRemoteStreamsBidi(ngtcp2_conn*, uint64_t maxStreams, void* userData) {
  auto* c = static_cast<Connection*>(userData);
  if (c->h3_) nghttp3_conn_set_max_client_streams_bidi(c->h3_, maxStreams);
  return 0;
}

int Connection::OnExtendMaxStreamData(ngtcp2_conn*, int64_t streamId, uint64_t, void* userData,
                                      void*) {
  auto* c = static_cast<Connection*>(userData);
  if (auto it = c->tcpStreams_.find(streamId); it != c->tcpStreams_.end()) {
    it->second->blocked = false;
    c->AddToSendQueue(*it->second);
    return 0;
  }
  if (c->h3_ && c->IsHttp3Stream(streamId) && nghttp3_conn_unblock_stream(c->h3_, streamId) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, std::size_t datalen,
                               void* userData) {
  static_cast<Connection*>(userData)->OnUdpMessage(data, datalen);
  return 0;
}

// ---- HTTP/3 ----

bool Connection::SetupHttp3() {
  nghttp3_callbacks cb{};
  cb.stream_close = H3OnStreamClose;
  cb.recv_data = H3OnRecvData;
  cb.deferred_consume = H3OnDeferredConsume;
  cb.begin_headers = H3OnBeginHeaders;
  cb.recv_header = H3OnRecvHeader;
  cb.end_headers = H3OnEndHeaders;
  cb.stop_sending = H3OnStopSending;
  cb.reset_stream = H3OnResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  // Bounds what one request's header section may make us hold.
  settings.max_field_section_size = 64 * 1024;
  if (nghttp3_conn_server_new(&h3_, &cb, &settings, Http3Memory(), this) != 0) {
    h3_ = nullptr;
    return false;
  }
  nghttp3_conn_set_max_client_streams_bidi(h3_, server_->config().maxIncomingStreams);
  int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    return false;
  }
  return true;
}

int Connection::FeedHttp3(int64_t streamId, const uint8_t* data, std::size_t len, bool fin) {
  if (!h3_ && !SetupHttp3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize n = nghttp3_conn_read_stream(h3_, streamId, data, len, fin);
  if (n < 0) {
    pendingClose_.emplace();
    ngtcp2_connection_close_error_set_application_error(
        &*pendingClose_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    pendingError_ = base::Error(std::string("http3: ") + nghttp3_strerror(static_cast<int>(n)));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  Consume(streamId, static_cast<std::size_t>(n));
  return 0;
}

void Connection::Consume(int64_t streamId, std::size_t n) {
  if (n == 0 || state_ != State::kActive) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, streamId, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

int Connection::H3OnStreamClose(nghttp3_conn*, int64_t streamId, uint64_t, void* connUserData,
                                void*) {
  static_cast<Connection*>(connUserData)->httpStreams_.erase(streamId);
  return 0;
}

int Connection::H3OnRecvData(nghttp3_conn*, int64_t streamId, const uint8_t*, std::size_t datalen,
                             void* connUserData, void*) {
  // Request bodies are not used; hand the credit back at once.
  static_cast<Connection*>(connUserData)->Consume(streamId, datalen);
  return 0;
}

int Connection::H3OnDeferredConsume(nghttp3_conn*, int64_t streamId, std::size_t consumed,
                                    void* connUserData, void*) {
  static_cast<Connection*>(connUserData)->Consume(streamId, consumed);
  return 0;
}

int Connection::H3OnBeginHeaders(nghttp3_conn*, int64_t streamId, void* connUserData, void*) {
  static_cast<Connection*>(connUserData)->httpStreams_[streamId];
  return 0;
}

int Connection::H3OnRecvHeader(nghttp3_conn*, int64_t streamId, int32_t, nghttp3_rcbuf* name,
                               nghttp3_rcbuf* value, uint8_t, void* connUserData, void*) {
  auto* c = static_cast<Connection*>(connUserData);
  auto it = c->httpStreams_.find(streamId);
  if (it == c->httpStreams_.end()) return 0;
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
  nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  std::string key(reinterpret_cast<const char*>(n.base), n.len);
  std::string val(reinterpret_cast<const char*>(v.base), v.len);
  HttpStream& hs = it->second;
  if (hs.answered) return 0;  // trailers are of no use
  if (key == ":method") {
    hs.request.method = val;
  } else if (key == ":path") {
    hs.request.path = val;
  } else if (key == ":authority") {
    hs.request.authority = val;
  } else if (!key.empty() && key[0] == ':') {
    // :scheme and the like are not needed.
  } else {
    if (key == "host" && hs.request.authority.empty()) hs.request.authority = val;
    if (key == "hysteria-auth") hs.auth = val;
    if (key == "hysteria-cc-rx") hs.ccRx = val;
    hs.request.headers.emplace_back(std::move(key), std::move(val));
  }
  return 0;
}

int Connection::H3OnEndHeaders(nghttp3_conn*, int64_t streamId, int, void* connUserData, void*) {
  auto* c = static_cast<Connection*>(connUserData);
  auto it = c->httpStreams_.find(streamId);
  if (it == c->httpStreams_.end()) return 0;
  c->HandleRequest(streamId, it->second);
  return 0;
}

int Connection::H3OnStopSending(nghttp3_conn*, int64_t streamId, uint64_t appErrorCode,
                                void* connUserData, void*) {
  auto* c = static_cast<Connection*>(connUserData);
  ngtcp2_conn_shutdown_stream_read(c->conn_, streamId, appErrorCode);
  return 0;
}

int Connection::H3OnResetStream(nghttp3_conn*, int64_t streamId, uint64_t appErrorCode,
                                void* connUserData, void*) {
  auto* c = static_cast<Connection*>(connUserData);
  ngtcp2_conn_shutdown_stream_write(c->conn_, streamId, appErrorCode);
  return 0;
}

nghttp3_ssize Connection::H3ReadData(nghttp3_conn*, int64_t streamId, nghttp3_vec* vec,
                                     std::size_t veccnt, uint32_t* pflags, void* connUserData,
                                     void*) {
  auto* c = static_cast<Connection*>(connUserData);
  *pflags |= NGHTTP3_DATA_FLAG_EOF;
  auto it = c->httpStreams_.find(streamId);
  if (it == c->httpStreams_.end() || it->second.bodyGiven || veccnt == 0) return 0;
  HttpStream& hs = it->second;
  hs.bodyGiven = true;
  // The body stays in the stream record until the stream closes, which is
  // after the client acknowledged it.
  vec[0].base = reinterpret_cast<uint8_t*>(hs.body.data());
  vec[0].len = hs.body.size();
  return 1;
}

void Connection::HandleRequest(int64_t streamId, HttpStream& hs) {
  if (hs.answered) return;
  hs.answered = true;
  const HttpRequest& r = hs.request;
  const ServerConfig& cfg = server_->config();
  bool isAuth = r.method == "POST" && r.path == "/auth" && r.authority == "hysteria";
  if (isAuth) {
    uint64_t rx = 0;
    auto [ptr, ec] = std::from_chars(hs.ccRx.data(), hs.ccRx.data() + hs.ccRx.size(), rx);
    if (ec != std::errc() || ptr != hs.ccRx.data() + hs.ccRx.size()) rx = 0;
    bool ok = authed_;
    bool fresh = false;
    if (!authed_) {
      AuthResult result = cfg.hooks->Authenticate(clientAddr_, hs.auth, rx);
      if (result.ok) {
        ok = true;
        fresh = true;
        authed_ = true;
        id_ = result.id;
        authDeadline_ = UINT64_MAX;
        MoveTo(Admission::Stage::kAuthenticated);
      }
    }
    if (ok) {
      HttpResponse response;
      response.status = 233;
      response.headers = {{"hysteria-udp", cfg.udpEnabled ? "true" : "false"},
                          {"hysteria-cc-rx", "0"},
                          {"hysteria-padding", RandomPadding(64, 512)}};
      Respond(streamId, hs, response);
      if (fresh) {
        cfg.hooks->LogOnlineState(id_, true);
        cfg.hooks->Connect(clientAddr_, id_, rx);
      }
      return;
    }
  }
  HttpResponse response;
  if (cfg.masquerade) {
    response = cfg.masquerade(r);
  } else {
    response.status = 404;
    response.headers = {{"content-type", "text/plain; charset=utf-8"}};
    response.body = "404 page not found\n";
  }
  Respond(streamId, hs, response);
}

void Connection::Respond(int64_t streamId, HttpStream& hs, const HttpResponse& response) {
  std::vector<std::pair<std::string, std::string>> fields;
  int status = response.status;
  if (status < 100 || status > 999) status = 500;
  fields.emplace_back(":status", std::to_string(status));
  bool hasLength = false;
  for (const auto& [name, value] : response.headers) {
    std::string lname = Lower(name);
    // Connection-specific fields are forbidden in HTTP/3.
    if (lname.empty() || lname[0] == ':' || lname == "connection" || lname == "keep-alive" ||
        lname == "transfer-encoding" || lname == "upgrade" || lname == "proxy-connection") {
      continue;
    }
    if (lname == "content-length") hasLength = true;
    fields.emplace_back(lname, value);
  }
  bool head = hs.request.method == "HEAD";
  if (!hasLength && status >= 200 && status != 204 && status != 304) {
    fields.emplace_back("content-length", std::to_string(response.body.size()));
  }
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nghttp3_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(name.data());
    nv.value = reinterpret_cast<uint8_t*>(value.data());
    nv.namelen = name.size();
    nv.valuelen = value.size();
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  nghttp3_data_reader reader{H3ReadData};
  bool withBody = !head && !response.body.empty();
  if (withBody) hs.body = response.body;
  int rv = nghttp3_conn_submit_response(h3_, streamId, nva.data(), nva.size(),
                                        withBody ? &reader : nullptr);
  if (rv != 0) ngtcp2_conn_shutdown_stream(conn_, streamId, kH3InternalError);
  // Answered: only the body must stay until the client acknowledged it. A
  // client keeping many requests open would otherwise pin their headers.
  hs.request = HttpRequest{};
  hs.auth = std::string();
  hs.ccRx = std::string();
}

// ---- TCP relay ----

void Connection::AddToSendQueue(TcpStream& s) {
  if (s.inSendQueue || s.quicClosed) return;
  s.inSendQueue = true;
  sendQueue_.push_back(s.id);
}

int Connection::OnProxyData(TcpStream& s, const uint8_t* data, std::size_t len, bool fin) {
  std::shared_ptr<TcpStream> self = tcpStreams_.count(s.id) ? tcpStreams_[s.id] : nullptr;
  if (!self) return 0;
  if (s.finished) {
    Consume(s.id, len);
    return 0;
  }
  std::size_t pos = 0;
  if (s.phase == TcpStream::Phase::kRequest) {
    auto r = s.parser.Feed(protocol::ByteView(data, len));
    pos = r.consumed;
    Consume(s.id, pos);
    if (r.state == protocol::TCPRequestParser::State::kError) {
      Consume(s.id, len - pos);
      AbortStream(s, base::Error("bad tcp request: " + s.parser.error()));
      return 0;
    }
    if (r.state == protocol::TCPRequestParser::State::kNeedMore) {
      if (fin) AbortStream(s, base::Error("tcp request cut short"));
      return 0;
    }
    s.target = s.parser.address();
    s.requested = true;
    s.phase = TcpStream::Phase::kDialing;
    server_->config().hooks->TCPRequest(clientAddr_, id_, s.target);
    StartDial(self);
    if (s.finished) {
      Consume(s.id, len - pos);
      return 0;
    }
  }
  if (len > pos) {
    s.up.emplace_back(data + pos, data + len);
    s.upQueued += len - pos;
    s.upHeld += len - pos;
  }
  if (fin) s.upFin = true;
  if (s.phase == TcpStream::Phase::kRelay) PumpUp(self);
  return 0;
}

void Connection::StartDial(const std::shared_ptr<TcpStream>& s) {
  std::weak_ptr<Connection> weak = weak_from_this();
  server_->config().outbound->DialTcp(
      s->target, [weak, s](base::Result<std::unique_ptr<OutboundTcp>> result) {
        auto c = weak.lock();
        if (!c || s->finished || c->state_ != State::kActive) {
          if (result.ok() && result.value()) result.value()->Close();
          return;
        }
        if (!result.ok()) {
          base::Error error = result.error();
          s->phase = TcpStream::Phase::kFailed;
          auto answer = protocol::EncodeTCPResponse(protocol::kTCPStatusError, error.message(),
                                                    RandomPadding(16, 128));
          std::size_t cap = answer.capacity();
          c->QueueDown(*s, std::move(answer), cap);
          s->downEof = true;
          if (!s->quicClosed) ngtcp2_conn_shutdown_stream_read(c->conn_, s->id, kH3NoError);
          c->FinishStream(*s, error);
          c->AddToSendQueue(*s);
          c->server_->ScheduleFlush(c.get());
          return;
        }
        s->out = std::shared_ptr<OutboundTcp>(std::move(result.value()));
        s->phase = TcpStream::Phase::kRelay;
        auto answer =
            protocol::EncodeTCPResponse(protocol::kTCPStatusOK, "", RandomPadding(16, 128));
        std::size_t cap = answer.capacity();
        c->QueueDown(*s, std::move(answer), cap);
        c->AddToSendQueue(*s);
        c->PumpUp(s);
        c->PumpDown(s);
        c->server_->ScheduleFlush(c.get());
      });
}

void Connection::QueueDown(TcpStream& s, std::vector<uint8_t> bytes, std::size_t capacity) {
  if (bytes.empty()) return;
  s.downEnd += bytes.size();
  s.downCapacity += capacity;
  downBuffered_ += capacity;
  s.down.push_back(std::move(bytes));
}

void Connection::ResumeWaitingStreams() {
  const std::size_t limit = server_->config().tcpConnectionSendBufferLimit;
  while (downBuffered_ < limit && !downWaiting_.empty()) {
    auto s = downWaiting_.front().lock();
    downWaiting_.pop_front();
    if (!s) continue;
    s->waitingForConnection = false;
    PumpDown(s);
  }
}

void Connection::PumpUp(const std::shared_ptr<TcpStream>& s) {
  if (s->finished || s->phase != TcpStream::Phase::kRelay || s->upWriting) return;
  if (s->upQueued == 0) {
    if (s->upFin && !s->upShut) {
      s->upShut = true;
      s->out->ShutdownWrite();
    }
    MaybeFinishStream(*s);
    return;
  }
  // Gather up to one chunk; the traffic hook sees each chunk once.
  s->upWriteBuffer.clear();
  while (!s->up.empty() && s->upWriteBuffer.size() < kMaxRelayChunk) {
    auto& front = s->up.front();
    std::size_t take =
        std::min(front.size() - s->upFrontOffset, kMaxRelayChunk - s->upWriteBuffer.size());
    s->upWriteBuffer.insert(s->upWriteBuffer.end(), front.begin() + s->upFrontOffset,
                            front.begin() + s->upFrontOffset + take);
    s->upFrontOffset += take;
    if (s->upFrontOffset == front.size()) {
      s->up.pop_front();
      s->upFrontOffset = 0;
    }
  }
  s->upQueued -= s->upWriteBuffer.size();
  s->upWriting = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  s->out->AsyncWrite(asio::buffer(s->upWriteBuffer),
                     [weak, s](const asio::error_code& ec, std::size_t) {
                       auto c = weak.lock();
                       if (!c || s->finished) return;
                       s->upWriting = false;
                       if (ec) {
                         c->AbortStream(*s, base::Error("write to target: " + ec.message()));
                         c->server_->ScheduleFlush(c.get());
                         return;
                       }
                       std::size_t written = s->upWriteBuffer.size();
                       // Only now may the client send more: the target took it.
                       s->upHeld -= written;
                       if (!s->quicClosed) {
                         ngtcp2_conn_extend_max_stream_offset(c->conn_, s->id, written);
                       }
                       ngtcp2_conn_extend_max_offset(c->conn_, written);
                       c->server_->ScheduleFlush(c.get());
                       if (!c->LogTraffic(written, 0)) return;
                       c->PumpUp(s);
                     });
}

void Connection::PumpDown(const std::shared_ptr<TcpStream>& s) {
  if (s->finished || s->phase != TcpStream::Phase::kRelay || s->reading || s->downEof) return;
  // A slow client stops the reading from the target.
  if (s->downCapacity >= server_->config().tcpSendBufferLimit) return;
  // And all streams of a connection together hold a bounded amount.
  if (downBuffered_ >= server_->config().tcpConnectionSendBufferLimit) {
    if (!s->waitingForConnection) {
      s->waitingForConnection = true;
      downWaiting_.push_back(s);
    }
    return;
  }
  auto buffer = std::make_shared<std::vector<uint8_t>>(kMaxRelayChunk);
  s->reading = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  s->out->AsyncRead(asio::buffer(*buffer), [weak, s, buffer](const asio::error_code& ec,
                                                             std::size_t n) {
    auto c = weak.lock();
    if (!c || s->finished) return;
    s->reading = false;
    if (s->downEof) return;  // the client stopped reading meanwhile
    if (ec) {
      if (ec == asio::error::eof) {
        s->downEof = true;
        c->AddToSendQueue(*s);
        c->server_->ScheduleFlush(c.get());
        return;
      }
      c->AbortStream(*s, base::Error("read from target: " + ec.message()));
      c->server_->ScheduleFlush(c.get());
      return;
    }
    if (n == 0) {
      c->PumpDown(s);
      return;
    }
    if (!c->LogTraffic(0, n)) return;
    if (n < kMaxRelayChunk / 4) {
      std::vector<uint8_t> small(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(n));
      std::size_t cap = small.capacity();
      c->QueueDown(*s, std::move(small), cap);
    } else {
      buffer->resize(n);
      std::size_t cap = buffer->capacity();
      c->QueueDown(*s, std::move(*buffer), cap);
    }
    c->AddToSendQueue(*s);
    c->server_->ScheduleFlush(c.get());
    c->PumpDown(s);
  });
}

void Connection::AbortStream(TcpStream& s, const base::Error& error) {
  if (!s.quicClosed && state_ == State::kActive) {
    ngtcp2_conn_shutdown_stream(conn_, s.id, kH3RequestCancelled);
  }
  s.downEof = true;
  s.finSent = true;
  s.downSent = s.downEnd;
  FinishStream(s, error);
}

void Connection::MaybeFinishStream(TcpStream& s) {
  if (s.finished || !s.quicClosed) return;
  if (s.phase == TcpStream::Phase::kRelay && (s.upWriting || s.upQueued > 0)) return;
  if (s.phase == TcpStream::Phase::kRelay && s.upFin && !s.upShut) {
    s.upShut = true;
    s.out->ShutdownWrite();
  }
  FinishStream(s, std::nullopt);
}

void Connection::FinishStream(TcpStream& s, std::optional<base::Error> error) {
  if (s.finished) return;
  s.finished = true;
  if (s.out) s.out->Close();
  if (s.upHeld > 0 && state_ == State::kActive) {
    if (!s.quicClosed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, s.upHeld);
    ngtcp2_conn_extend_max_offset(conn_, s.upHeld);
  }
  s.upHeld = 0;
  s.up.clear();
  s.upQueued = 0;
  if (s.requested) server_->config().hooks->TCPError(clientAddr_, id_, s.target, error);
}

// ---- UDP relay ----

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

bool Connection::LogTraffic(uint64_t up, uint64_t down) {
  if (server_->config().hooks->LogTraffic(id_, up, down)) return true;
  ApplicationClose(kTrafficLimitReached, "traffic limit reached");
  return false;
}

void Connection::OnUdpMessage(const uint8_t* data, std::size_t len) {
  const ServerConfig& cfg = server_->config();
  if (!authed_ || !cfg.udpEnabled || state_ != State::kActive || pendingClose_) return;
  auto msg = protocol::ParseUDPMessage(protocol::ByteView(data, len));
  if (!msg.ok()) return;
  if (!reassembler_.Feed(msg.value(), packet_)) return;
  const uint32_t sessionId = packet_.sessionId;
  std::shared_ptr<UdpSession> session;
  if (auto it = udpSessions_.find(sessionId); it != udpSessions_.end()) {
    session = it->second;
  } else {
    if (udpSessions_.size() >= kMaxUdpSessions) return;
    cfg.hooks->UDPRequest(clientAddr_, id_, sessionId);
    auto opened = cfg.outbound->OpenUdp(packet_.address);
    if (!opened.ok()) {
      cfg.hooks->UDPError(clientAddr_, id_, sessionId, opened.error());
      return;
    }
    session = std::make_shared<UdpSession>(server_->io(), sessionId);
    session->socket = std::shared_ptr<OutboundUdp>(std::move(opened.value()));
    session->lastActive = std::chrono::steady_clock::now();
    udpSessions_[sessionId] = session;
    StartUdpReceive(session);
    ArmUdpIdle(session);
  }
  session->lastActive = std::chrono::steady_clock::now();
  if (!LogTraffic(packet_.payload.size(), 0)) return;
  // A target slower than the client loses datagrams, as UDP would.
  if (session->sendsInFlight >= kMaxUdpSendsInFlight ||
      udpSendBytes_ + packet_.payload.size() > kMaxUdpSendBytes) {
    return;
  }
  auto payload = std::make_shared<std::vector<uint8_t>>(packet_.payload);
  ++session->sendsInFlight;
  udpSendBytes_ += payload->size();
  std::weak_ptr<Connection> weak = weak_from_this();
  session->socket->AsyncSendTo(asio::buffer(*payload), packet_.address,
                               [weak, session, payload](const asio::error_code&, std::size_t) {
                                 --session->sendsInFlight;
                                 if (auto c = weak.lock()) c->udpSendBytes_ -= payload->size();
                               });
}

void Connection::StartUdpReceive(const std::shared_ptr<UdpSession>& session) {
  std::weak_ptr<Connection> weak = weak_from_this();
  session->socket->AsyncReceiveFrom(
      asio::buffer(session->buffer),
      [weak, session](const asio::error_code& ec, std::size_t n, const std::string& sender) {
        if (session->closed) return;
        auto c = weak.lock();
        if (!c || c->state_ != State::kActive) return;
        if (ec) {
          c->CloseUdpSession(session, base::Error("read udp: " + ec.message()));
          return;
        }
        session->lastActive = std::chrono::steady_clock::now();
        if (!c->LogTraffic(0, n)) return;
        std::vector<protocol::Bytes> fragments;
        auto status = protocol::FragmentUDPMessage(session->id, session->nextPacketId++, sender,
                                                   protocol::ByteView(session->buffer.data(), n),
                                                   c->MaxDatagramPayload(), fragments);
        if (status == protocol::FragmentStatus::kOk &&
            c->datagrams_.size() + fragments.size() <= kMaxDatagramQueue) {
          for (auto& f : fragments) {
            c->datagramBytes_ += f.size();
            c->datagrams_.push_back(std::move(f));
          }
          c->server_->ScheduleFlush(c.get());
        }
        c->StartUdpReceive(session);
      });
}

void Connection::ArmUdpIdle(const std::shared_ptr<UdpSession>& session) {
  auto idle = server_->config().udpIdleTimeout;
  session->idleTimer.expires_at(session->lastActive + idle);
  std::weak_ptr<Connection> weak = weak_from_this();
  session->idleTimer.async_wait([weak, session, idle](const asio::error_code& ec) {
    if (ec || session->closed) return;
    auto c = weak.lock();
    if (!c || c->state_ != State::kActive) return;
    if (std::chrono::steady_clock::now() >= session->lastActive + idle) {
      c->CloseUdpSession(session, std::nullopt);
    } else {
      c->ArmUdpIdle(session);
    }
  });
}

void Connection::CloseUdpSession(const std::shared_ptr<UdpSession>& session,
                                 std::optional<base::Error> error) {
  if (session->closed) return;
  session->closed = true;
  session->idleTimer.cancel();
  session->socket->Close();
  reassembler_.Forget(session->id);
  if (auto it = udpSessions_.find(session->id); it != udpSessions_.end() && it->second == session) {
    udpSessions_.erase(it);
  }
  server_->config().hooks->UDPError(clientAddr_, id_, session->id, error);
}

}  // namespace hy2
