// TCP relaying on bidirectional streams, with flow control as the
// backpressure between client and target.

#include "hy2/tcp_relay.h"

#include <algorithm>

#include "hy2/connection.h"
#include "hy2/connection_util.h"

namespace hy2 {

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
  std::size_t count = 0;
  uint64_t skip = s.downSent - s.downBase;
  uint64_t offered = 0;
  for (auto& chunk : s.down) {
    if (count == kMaxVecs) break;
    if (skip >= chunk.size()) {
      skip -= chunk.size();
      continue;
    }
    vecs[count].base = chunk.data() + skip;
    vecs[count].len = chunk.size() - skip;
    offered += vecs[count].len;
    skip = 0;
    ++count;
  }
  out.id = s.id;
  out.vecs = vecs;
  out.count = count;
  out.fin = s.downEof && s.downSent + offered == s.downEnd;
  return 1;
}

int RelaySendQueue::Written(const StreamData& data, std::size_t n) {
  auto s = queue_.front();
  s->downSent += n;
  if (data.fin && s->downSent == s->downEnd) s->finSent = true;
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

void Connection::AddToSendQueue(const std::shared_ptr<TcpStream>& s) {
  relayQueue_.Add(s);
}

int Connection::OnProxyData(const std::shared_ptr<TcpStream>& self, const uint8_t* data,
                            std::size_t len, bool fin) {
  TcpStream& s = *self;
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
  server_->config().outbound->DialTcp(s->target,
                                      [weak, s](base::Result<std::unique_ptr<OutboundTcp>> result) {
                                        auto c = weak.lock();
                                        if (!c || s->finished || c->state_ != State::kActive) {
                                          if (result.ok() && result.value())
                                            result.value()->Close();
                                          return;
                                        }
                                        c->OnDialed(s, std::move(result));
                                      });
}

void Connection::OnDialed(const std::shared_ptr<TcpStream>& s,
                          base::Result<std::unique_ptr<OutboundTcp>> result) {
  if (!result.ok()) {
    base::Error error = result.error();
    s->phase = TcpStream::Phase::kFailed;
    auto answer = protocol::EncodeTCPResponse(protocol::kTCPStatusError, error.message(),
                                              RandomPadding(16, 128));
    std::size_t cap = answer.capacity();
    QueueDown(*s, std::move(answer), cap);
    s->downEof = true;
    if (!s->quicClosed) ngtcp2_conn_shutdown_stream_read(conn_, s->id, kH3NoError);
    FinishStream(*s, error);
    AddToSendQueue(s);
    server_->ScheduleFlush(this);
    return;
  }
  s->out = std::shared_ptr<OutboundTcp>(std::move(result.value()));
  s->phase = TcpStream::Phase::kRelay;
  auto answer = protocol::EncodeTCPResponse(protocol::kTCPStatusOK, "", RandomPadding(16, 128));
  std::size_t cap = answer.capacity();
  QueueDown(*s, std::move(answer), cap);
  AddToSendQueue(s);
  PumpUp(s);
  PumpDown(s);
  server_->ScheduleFlush(this);
}

void Connection::OnAcked(const std::shared_ptr<TcpStream>& s, uint64_t ackedEnd) {
  while (!s->down.empty() && s->downBase + s->down.front().size() <= ackedEnd) {
    s->downBase += s->down.front().size();
    s->downCapacity -= s->down.front().capacity();
    downBuffered_ -= s->down.front().capacity();
    s->down.pop_front();
  }
  PumpDown(s);
  ResumeWaitingStreams();
}

void Connection::OnProxyStreamClosed(const std::shared_ptr<TcpStream>& s) {
  // ngtcp2 is done with the stream's bytes.
  downBuffered_ -= s->downCapacity;
  s->downCapacity = 0;
  s->down.clear();
  ResumeWaitingStreams();
  s->quicClosed = true;
  s->inSendQueue = false;
  MaybeFinishStream(*s);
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
  const ServerConfig& cfg = server_->config();
  if (s->downCapacity >=
      declaredRate_.StreamSendLimit(cfg.tcpSendBufferLimit, cfg.tcpConnectionSendBufferLimit)) {
    return;
  }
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
        c->AddToSendQueue(s);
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
    c->AddToSendQueue(s);
    c->server_->ScheduleFlush(c.get());
    c->PumpDown(s);
  });
}

void Connection::AbortStream(TcpStream& s, const base::Error& error) {
  if (!s.quicClosed && state_ == State::kActive) {
    ngtcp2_conn_shutdown_stream(conn_, s.id, kH3RequestCancelled);
  }
  s.StopSending();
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

}  // namespace hy2
