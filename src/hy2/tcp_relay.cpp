// TCP relaying on bidirectional streams, with flow control as the
// backpressure between client and target.

#include "hy2/tcp_relay.h"

#include <algorithm>

#include "hy2/connection_util.h"

namespace hy2 {

namespace {

// Room for the next read from the target: the rest of the last block and
// the block after it, so that one system call can take up to two blocks.
ReadBuffers DownRoom(RelayBuffer& down) {
  std::size_t room = 0, nextRoom = 0;
  uint8_t* next = nullptr;
  uint8_t* tail = down.Tail(room, next, nextRoom);
  return {asio::buffer(tail, room), asio::buffer(next, nextRoom)};
}

}  // namespace

void RelaySendQueue::Add(const std::shared_ptr<TcpStream>& s) {
  if (s->inSendQueue || s->quicClosed) return;
  s->inSendQueue = true;
  queue_.push_back(s);
}

int RelaySendQueue::Next(StreamData& out, ngtcp2_vec* vecs) {
  while (!queue_.empty()) {
    TcpStream& s = *queue_.front();
    if (!s.blocked && !s.quicClosed && s.HasSomethingToSend()) break;
    s.inSendQueue = false;
    queue_.pop_front();
  }
  if (queue_.empty()) return 0;
  TcpStream& s = *queue_.front();
  out.id = s.id;
  out.vecs = vecs;
  // A packet carries far less than a block, so two pieces always fill it;
  // offering more only makes ngtcp2 walk them for every packet.
  constexpr std::size_t kPiecesPerPacket = 2;
  static_assert(RelayBuffer::kBlockSize >= NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  out.count = s.down.Peek(s.downSent - s.downBase, vecs, std::min(kPiecesPerPacket, kMaxVecs));
  uint64_t offered = 0;
  for (std::size_t i = 0; i < out.count; ++i) offered += vecs[i].len;
  out.fin = s.downEof && s.downSent + offered == s.downEnd();
  return 1;
}

int RelaySendQueue::Written(const StreamData& data, std::size_t n) {
  auto s = queue_.front();
  s->downSent += n;
  if (data.fin && s->downSent == s->downEnd()) s->finSent = true;
  // Busy streams take turns.
  queue_.pop_front();
  queue_.push_back(std::move(s));
  return 0;
}

void RelaySendQueue::Blocked(int64_t) {
  // Next drops it from the queue; more credit puts it back.
  queue_.front()->blocked = true;
}

void RelaySendQueue::WriteShut(int64_t) {
  queue_.front()->StopSending();
}

std::shared_ptr<TcpStream> TcpRelay::Find(int64_t streamId) const {
  auto it = streams_.find(streamId);
  return it == streams_.end() ? nullptr : it->second;
}

void TcpRelay::Open(int64_t streamId, const uint8_t* data, std::size_t len, bool fin) {
  auto s = std::make_shared<TcpStream>(streamId);
  streams_[streamId] = s;
  OnData(s, data, len, fin);
}

bool TcpRelay::Feed(int64_t streamId, const uint8_t* data, std::size_t len, bool fin) {
  auto s = Find(streamId);
  if (!s) return false;
  OnData(s, data, len, fin);
  return true;
}

bool TcpRelay::Acked(int64_t streamId, uint64_t ackedEnd) {
  auto s = Find(streamId);
  if (!s) return false;
  if (ackedEnd > s->downBase) {
    s->down.Consume(ackedEnd - s->downBase);
    s->downBase = ackedEnd;
    AccountDown(*s);
  }
  PumpDown(s);
  ResumeWaitingStreams();
  return true;
}

bool TcpRelay::Closed(int64_t streamId) {
  auto s = Find(streamId);
  if (!s) return false;
  streams_.erase(streamId);
  // ngtcp2 is done with the stream's bytes; a read under way still owns
  // the buffer's tail and frees it when it ends.
  if (!s->reading) s->down.Clear();
  downBuffered_ -= s->downAccounted;
  s->downAccounted = 0;
  ResumeWaitingStreams();
  s->quicClosed = true;
  s->inSendQueue = false;
  MaybeFinishStream(*s);
  return true;
}

bool TcpRelay::Reset(int64_t streamId, uint64_t appErrorCode) {
  auto s = Find(streamId);
  if (!s) return false;
  AbortStream(*s, base::Error("stream reset by client: code " + Hex(appErrorCode)));
  return true;
}

bool TcpRelay::StopSending(int64_t streamId) {
  auto s = Find(streamId);
  if (!s) return false;
  // The client wants nothing more from the target (clients send this with
  // their FIN when they close); what it still sends is delivered.
  s->StopSending();
  return true;
}

bool TcpRelay::Unblock(int64_t streamId) {
  auto s = Find(streamId);
  if (!s) return false;
  s->blocked = false;
  queue_.Add(s);
  return true;
}

void TcpRelay::CloseAll(const base::Error& error) {
  closed_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  queue_.Clear();
  for (auto& [id, s] : streams) {
    s->quicClosed = true;
    FinishStream(*s, error);
  }
}

void TcpRelay::Abandon() {
  closed_ = true;
  for (auto& [id, s] : streams_) {
    s->finished = true;
    if (s->out) s->out->Close();
  }
  streams_.clear();
}

void TcpRelay::Credit(int64_t streamId, std::size_t n) {
  if (n == 0 || closed_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, streamId, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void TcpRelay::OnData(const std::shared_ptr<TcpStream>& self, const uint8_t* data, std::size_t len,
                      bool fin) {
  TcpStream& s = *self;
  if (s.finished) {
    Credit(s.id, len);
    return;
  }
  std::size_t pos = 0;
  if (s.phase == TcpStream::Phase::kRequest) {
    auto r = s.parser.Feed(protocol::ByteView(data, len));
    pos = r.consumed;
    Credit(s.id, pos);
    if (r.state == protocol::TCPRequestParser::State::kError) {
      Credit(s.id, len - pos);
      AbortStream(s, base::Error("bad tcp request: " + s.parser.error()));
      return;
    }
    if (r.state == protocol::TCPRequestParser::State::kNeedMore) {
      if (fin) AbortStream(s, base::Error("tcp request cut short"));
      return;
    }
    s.target = s.parser.address();
    s.requested = true;
    s.phase = TcpStream::Phase::kDialing;
    config_.hooks->TCPRequest(owner_.ClientAddress(), owner_.ClientId(), s.target);
    StartDial(self);
    if (s.finished) {
      Credit(s.id, len - pos);
      return;
    }
  }
  if (len > pos) {
    s.up.Append(data + pos, len - pos);
    s.upHeld += len - pos;
  }
  if (fin) s.upFin = true;
  if (s.phase == TcpStream::Phase::kRelay) PumpUp(self);
}

void TcpRelay::StartDial(const std::shared_ptr<TcpStream>& s) {
  std::weak_ptr<TcpRelay> weak = self_;
  s->cancelDial = config_.outbound->DialTcp(
      OutboundClient{owner_.ClientAddress(), owner_.ClientId()}, s->target,
      [weak, s](base::Result<std::unique_ptr<OutboundTcp>> result) {
        s->cancelDial = nullptr;
        auto r = weak.lock();
        if (!r || s->finished || r->closed_) {
          if (result.ok() && result.value()) result.value()->Close();
          return;
        }
        r->OnDialed(s, std::move(result));
      });
}

void TcpRelay::OnDialed(const std::shared_ptr<TcpStream>& s,
                        base::Result<std::unique_ptr<OutboundTcp>> result) {
  if (!result.ok()) {
    base::Error error = result.error();
    s->phase = TcpStream::Phase::kFailed;
    QueueDown(*s, protocol::EncodeTCPResponse(protocol::kTCPStatusError, error.message(),
                                              RandomPadding(16, 128)));
    s->downEof = true;
    if (!s->quicClosed) ngtcp2_conn_shutdown_stream_read(conn_, s->id, kH3NoError);
    FinishStream(*s, error);
    queue_.Add(s);
    owner_.ScheduleFlush();
    return;
  }
  s->out = std::shared_ptr<OutboundTcp>(std::move(result.value()));
  s->phase = TcpStream::Phase::kRelay;
  QueueDown(*s, protocol::EncodeTCPResponse(protocol::kTCPStatusOK, "", RandomPadding(16, 128)));
  queue_.Add(s);
  PumpUp(s);
  PumpDown(s);
  owner_.ScheduleFlush();
}

void TcpRelay::QueueDown(TcpStream& s, const std::vector<uint8_t>& bytes) {
  s.down.Append(bytes.data(), bytes.size());
  AccountDown(s);
}

void TcpRelay::AccountDown(TcpStream& s) {
  if (s.quicClosed) return;
  std::size_t now = s.down.footprint();
  downBuffered_ = downBuffered_ - s.downAccounted + now;
  s.downAccounted = now;
}

void TcpRelay::ResumeWaitingStreams() {
  const std::size_t limit = config_.tcpConnectionSendBufferLimit;
  while (downBuffered_ < limit && !downWaiting_.empty()) {
    auto s = downWaiting_.front().lock();
    downWaiting_.pop_front();
    if (!s) continue;
    s->waitingForConnection = false;
    PumpDown(s);
  }
}

void TcpRelay::PumpUp(const std::shared_ptr<TcpStream>& s) {
  if (s->finished || s->phase != TcpStream::Phase::kRelay || s->upWriting > 0) return;
  if (s->up.empty()) {
    if (s->upFin && !s->upShut) {
      s->upShut = true;
      s->out->ShutdownWrite();
    }
    MaybeFinishStream(*s);
    return;
  }
  // Straight from the buffer, one block at a time; the traffic hook sees
  // each piece once.
  std::size_t len = 0;
  const uint8_t* front = s->up.Front(len);
  s->upWriting = len;
  std::weak_ptr<TcpRelay> weak = self_;
  s->out->AsyncWrite(asio::buffer(front, len), [weak, s](const asio::error_code& ec, std::size_t) {
    std::size_t written = s->upWriting;
    s->upWriting = 0;
    auto r = weak.lock();
    if (!r || s->finished) {
      s->up.Clear();
      return;
    }
    if (ec) {
      r->AbortStream(*s, base::Error("write to target: " + ec.message()));
      r->owner_.ScheduleFlush();
      return;
    }
    s->up.Consume(written);
    // Only now may the client send more: the target took it.
    s->upHeld -= written;
    if (!s->quicClosed) ngtcp2_conn_extend_max_stream_offset(r->conn_, s->id, written);
    ngtcp2_conn_extend_max_offset(r->conn_, written);
    r->owner_.ScheduleFlush();
    if (!r->owner_.LogTraffic(written, 0)) return;
    r->PumpUp(s);
  });
}

bool TcpRelay::MayReadDown(const std::shared_ptr<TcpStream>& s) {
  // A slow client stops the reading from the target.
  if (s->down.footprint() >= declaredRate_.StreamSendLimit(config_.tcpSendBufferLimit,
                                                           config_.tcpConnectionSendBufferLimit)) {
    return false;
  }
  // And all streams of a connection together hold a bounded amount.
  if (downBuffered_ >= config_.tcpConnectionSendBufferLimit) {
    if (!s->waitingForConnection) {
      s->waitingForConnection = true;
      downWaiting_.push_back(s);
    }
    return false;
  }
  return true;
}

void TcpRelay::PumpDown(const std::shared_ptr<TcpStream>& s) {
  if (s->finished || s->phase != TcpStream::Phase::kRelay || s->reading || s->downEof) return;
  if (!MayReadDown(s)) return;
  // Straight into the buffer the client is served from.
  s->reading = true;
  std::weak_ptr<TcpRelay> weak = self_;
  s->out->AsyncRead(DownRoom(s->down), [weak, s](const asio::error_code& ec, std::size_t n) {
    s->reading = false;
    auto r = weak.lock();
    if (!r || s->finished || s->quicClosed) {
      if (s->quicClosed) s->down.Clear();
      return;
    }
    if (!r->TakeDown(s, ec, n)) return;
    // What else has arrived goes out with these bytes in one flush, instead
    // of a wake-up, a flush and a paced send each; bounded so that other
    // streams get their turn.
    for (std::size_t taken = n;
         taken < kMaxDownReadPerWake && !s->finished && !s->quicClosed && r->MayReadDown(s);) {
      asio::error_code again;
      std::size_t more = s->out->TryRead(DownRoom(s->down), again);
      if (again == asio::error::would_block || again == asio::error::try_again) break;
      if (!again && more == 0) break;  // nothing taken and nothing wrong: ask later
      if (!r->TakeDown(s, again, more)) return;
      taken += more;
    }
    r->PumpDown(s);
  });
}

bool TcpRelay::TakeDown(const std::shared_ptr<TcpStream>& s, const asio::error_code& ec,
                        std::size_t n) {
  if (s->downEof) return false;  // the client stopped reading meanwhile
  if (ec) {
    if (ec == asio::error::eof) {
      s->downEof = true;
      queue_.Add(s);
    } else {
      AbortStream(*s, base::Error("read from target: " + ec.message()));
    }
    owner_.ScheduleFlush();
    return false;
  }
  if (n == 0) return true;
  // One read may fill two blocks; the traffic hook is promised chunks of at
  // most kMaxRelayChunk.
  for (std::size_t left = n; left > 0;) {
    std::size_t chunk = std::min(left, kMaxRelayChunk);
    if (!owner_.LogTraffic(0, chunk)) return false;
    left -= chunk;
  }
  s->down.Commit(n);
  AccountDown(*s);
  queue_.Add(s);
  owner_.ScheduleFlush();
  return true;
}

void TcpRelay::AbortStream(TcpStream& s, const base::Error& error) {
  if (!s.quicClosed && !closed_) ngtcp2_conn_shutdown_stream(conn_, s.id, kH3RequestCancelled);
  s.StopSending();
  FinishStream(s, error);
}

void TcpRelay::MaybeFinishStream(TcpStream& s) {
  if (s.finished || !s.quicClosed) return;
  if (s.phase == TcpStream::Phase::kRelay && (s.upWriting > 0 || !s.up.empty())) return;
  if (s.phase == TcpStream::Phase::kRelay && s.upFin && !s.upShut) {
    s.upShut = true;
    s.out->ShutdownWrite();
  }
  FinishStream(s, std::nullopt);
}

void TcpRelay::FinishStream(TcpStream& s, std::optional<base::Error> error) {
  if (s.finished) return;
  s.finished = true;
  // Moved out first: the dial's handler runs inside and clears the field.
  if (auto cancel = std::move(s.cancelDial)) {
    s.cancelDial = nullptr;
    cancel();
  }
  if (s.out) s.out->Close();
  if (s.upHeld > 0 && !closed_) {
    if (!s.quicClosed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, s.upHeld);
    ngtcp2_conn_extend_max_offset(conn_, s.upHeld);
  }
  s.upHeld = 0;
  // A write under way still reads from the buffer; it frees it when it ends.
  if (s.upWriting == 0) s.up.Clear();
  if (s.requested) {
    config_.hooks->TCPError(owner_.ClientAddress(), owner_.ClientId(), s.target, error);
  }
}

}  // namespace hy2
