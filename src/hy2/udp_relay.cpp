// UDP relaying on QUIC datagrams: one outbound socket per client session.

#include "hy2/udp_relay.h"

#include "hy2/connection_util.h"

namespace hy2 {

// Parses one client datagram and reassembles its fragments into packet_. It then finds or opens
// the outbound session for the packet's session id and sends the payload at once or through one
// queued asynchronous send.
void UdpRelay::OnMessage(const uint8_t* data, std::size_t len) {
  if (!config_.udpEnabled || closed_) return;
  DatagramCounters& counted = owner_.datagramCounters();
  ++counted.fromClient;
  auto msg = protocol::ParseUDPMessage(protocol::ByteView(data, len));
  if (!msg.ok()) {
    ++counted.unparsed;
    return;
  }
  // Until Feed reports a whole packet, nothing is counted as a message and nothing is sent.
  if (!reassembler_.Feed(msg.value(), packet_)) return;
  ++counted.messages;
  const uint32_t sessionId = packet_.sessionId;
  std::shared_ptr<UdpSession> session;
  if (auto it = sessions_.find(sessionId); it != sessions_.end()) {
    session = it->second;
  } else {
    // At the session limit a new id is dropped without a hook call or a counter.
    if (sessions_.size() >= kMaxUdpSessions) return;
    // The request hook runs before the outbound open, so a failed open reports UDPError for an id
    // that never entered sessions_.
    config_.hooks->UDPRequest(owner_.ClientAddress(), owner_.ClientId(), sessionId);
    auto opened = config_.outbound->OpenUdp(
        OutboundClient{owner_.ClientAddress(), owner_.ClientId()}, packet_.address);
    if (!opened.ok()) {
      config_.hooks->UDPError(owner_.ClientAddress(), owner_.ClientId(), sessionId, opened.error());
      return;
    }
    session = std::make_shared<UdpSession>(io_, sessionId);
    session->socket = std::shared_ptr<OutboundUdp>(std::move(opened.value()));
    session->lastActive = std::chrono::steady_clock::now();
    sessions_[sessionId] = session;
    // Receiving and the idle timer start only once the session is in sessions_, so a close from
    // either can find and erase it.
    StartReceive(session);
    ArmIdle(session);
  }
  session->lastActive = std::chrono::steady_clock::now();
  // When LogTraffic returns false the payload is not sent, though a new session has already been
  // opened.
  if (!owner_.LogTraffic(packet_.payload.size(), 0)) return;
  // Straight out when nothing is queued before it, so that datagrams keep
  // their order.
  if (session->sendsInFlight == 0) {
    switch (session->socket->TrySendTo(asio::buffer(packet_.payload), packet_.address)) {
      case OutboundUdp::Attempt::kSent:
        ++counted.sends;
        return;
      case OutboundUdp::Attempt::kFailed:
        // A failed immediate send counts as a send and as an error, and it is not retried.
        ++counted.sends;
        ++counted.sendErrors;
        return;
      case OutboundUdp::Attempt::kMustWait:
        break;
    }
  }
  // A target slower than the client loses datagrams, as UDP would.
  if (session->sendsInFlight >= kMaxUdpSendsInFlight ||
      sendBytes_ + packet_.payload.size() > kMaxUdpSendBytes) {
    ++counted.targetBusy;
    return;
  }
  ++counted.sends;
  // The payload is copied because packet_ is reused by the next message. The shared copy, captured
  // in the handler, lives until the send completes.
  auto payload = std::make_shared<std::vector<uint8_t>>(packet_.payload);
  ++session->sendsInFlight;
  sendBytes_ += payload->size();
  std::weak_ptr<UdpRelay> weak = self_;
  session->socket->AsyncSendTo(asio::buffer(*payload), packet_.address,
                               [weak, session, payload](const asio::error_code& ec, std::size_t) {
                                 // The session's in-flight count drops even when the relay is
                                 // gone, but sendBytes_ is adjusted only while the relay lives.
                                 --session->sendsInFlight;
                                 auto r = weak.lock();
                                 if (!r) return;
                                 r->sendBytes_ -= payload->size();
                                 if (ec) ++r->owner_.datagramCounters().sendErrors;
                               });
}

// One receive is pending per session, and each handler re-arms it only after its work. A closed
// session or relay ends the chain by not re-arming.
void UdpRelay::StartReceive(const std::shared_ptr<UdpSession>& session) {
  std::weak_ptr<UdpRelay> weak = self_;
  session->socket->AsyncReceiveFrom(
      asio::buffer(session->buffer),
      [weak, session](const asio::error_code& ec, std::size_t n, const std::string& sender) {
        if (session->closed) return;
        auto r = weak.lock();
        if (!r || r->closed_) return;
        if (ec) {
          r->CloseSession(session, base::Error("read udp: " + ec.message()));
          return;
        }
        if (!r->OnReply(*session, n, sender)) return;
        // What else the target sent meanwhile, without a wait and a handler
        // each; bounded so that other sessions and the client get their turn.
        std::string from;
        // Starting at 1 counts the reply the handler already took, so at most
        // kMaxUdpRepliesPerWake replies are handled per wake.
        for (int i = 1; i < kMaxUdpRepliesPerWake; ++i) {
          asio::error_code again;
          std::size_t more =
              session->socket->TryReceiveFrom(asio::buffer(session->buffer), from, again);
          // Errors other than an empty queue come back through the
          // asynchronous receive, which ends the session.
          if (again) break;
          if (!r->OnReply(*session, more, from)) return;
        }
        r->StartReceive(session);
      });
}

// Fragments the reply to fit the client's datagram size under a fresh packet id, then queues it
// and schedules a flush. Any failure only counts the loss.
bool UdpRelay::OnReply(UdpSession& session, std::size_t n, const std::string& sender) {
  session.lastActive = std::chrono::steady_clock::now();
  DatagramCounters& counted = owner_.datagramCounters();
  ++counted.replies;
  if (!owner_.LogTraffic(0, n)) return false;
  std::vector<protocol::Bytes> fragments;
  // nextPacketId is uint16_t, so after 65535 it wraps to 0.
  auto status = protocol::FragmentUDPMessage(session.id, session.nextPacketId++, sender,
                                             protocol::ByteView(session.buffer.data(), n),
                                             owner_.MaxDatagramPayload(), fragments);
  if (status != protocol::FragmentStatus::kOk) {
    ++counted.unfragmentable;
  } else if (owner_.QueueDatagrams(fragments)) {
    owner_.ScheduleFlush();
  } else {
    // A full queue loses the datagram, as a full link would.
    ++counted.queueFull;
  }
  // This checks after the owner calls, which may have closed the relay or session meanwhile.
  return !closed_ && !session.closed;
}

// The timer counts from lastActive, not from now, and it rechecks on expiry. For example, with a
// 60 s timeout armed at t=0 and activity at t=50, the check fails at t=60 and the timer re-arms
// for t=110.
void UdpRelay::ArmIdle(const std::shared_ptr<UdpSession>& session) {
  auto idle = config_.udpIdleTimeout;
  session->idleTimer.expires_at(session->lastActive + idle);
  std::weak_ptr<UdpRelay> weak = self_;
  session->idleTimer.async_wait([weak, session, idle](const asio::error_code& ec) {
    if (ec || session->closed) return;
    auto r = weak.lock();
    if (!r || r->closed_) return;
    if (std::chrono::steady_clock::now() >= session->lastActive + idle) {
      r->CloseSession(session, std::nullopt);
    } else {
      r->ArmIdle(session);
    }
  });
}

void UdpRelay::CloseSession(const std::shared_ptr<UdpSession>& session,
                            std::optional<base::Error> error) {
  // The closed flag makes a second close, from a timer or receive handler, do nothing.
  if (session->closed) return;
  session->closed = true;
  session->idleTimer.cancel();
  session->socket->Close();
  reassembler_.Forget(session->id);
  // The entry is erased only if it still holds this very session, so a newer session under the
  // same id survives.
  if (auto it = sessions_.find(session->id); it != sessions_.end() && it->second == session) {
    sessions_.erase(it);
  }
  config_.hooks->UDPError(owner_.ClientAddress(), owner_.ClientId(), session->id, error);
}

void UdpRelay::CloseAll() {
  closed_ = true;
  // It iterates over a copy because CloseSession erases from sessions_.
  auto sessions = sessions_;
  for (auto& [id, u] : sessions) CloseSession(u, std::nullopt);
  sessions_.clear();
}

// Unlike CloseAll, this calls no hooks and leaves the reassembler untouched.
void UdpRelay::Abandon() {
  closed_ = true;
  for (auto& [id, u] : sessions_) {
    if (!u->closed && u->socket) u->socket->Close();
    u->closed = true;
  }
  sessions_.clear();
}

}  // namespace hy2
