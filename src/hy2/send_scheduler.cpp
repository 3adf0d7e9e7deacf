// Writing: datagrams first, then HTTP/3 and the TCP relay streams in turn,
// gathered into batches of equal-sized packets for the endpoint.

#include "hy2/connection.h"

#include <algorithm>
#include <cstring>

#include "hy2/connection_util.h"

namespace hy2 {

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

}  // namespace hy2
