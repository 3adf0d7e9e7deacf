// UDP relaying on QUIC datagrams: one outbound socket per client session.

#include "hy2/udp_relay.h"

#include "hy2/connection_util.h"

namespace hy2 {

void UdpRelay::OnMessage(const uint8_t* data, std::size_t len) {
  if (!config_.udpEnabled || closed_) return;
  auto msg = protocol::ParseUDPMessage(protocol::ByteView(data, len));
  if (!msg.ok()) return;
  if (!reassembler_.Feed(msg.value(), packet_)) return;
  const uint32_t sessionId = packet_.sessionId;
  std::shared_ptr<UdpSession> session;
  if (auto it = sessions_.find(sessionId); it != sessions_.end()) {
    session = it->second;
  } else {
    if (sessions_.size() >= kMaxUdpSessions) return;
    config_.hooks->UDPRequest(owner_.ClientAddress(), owner_.ClientId(), sessionId);
    auto opened = config_.outbound->OpenUdp(packet_.address);
    if (!opened.ok()) {
      config_.hooks->UDPError(owner_.ClientAddress(), owner_.ClientId(), sessionId, opened.error());
      return;
    }
    session = std::make_shared<UdpSession>(io_, sessionId);
    session->socket = std::shared_ptr<OutboundUdp>(std::move(opened.value()));
    session->lastActive = std::chrono::steady_clock::now();
    sessions_[sessionId] = session;
    StartReceive(session);
    ArmIdle(session);
  }
  session->lastActive = std::chrono::steady_clock::now();
  if (!owner_.LogTraffic(packet_.payload.size(), 0)) return;
  // A target slower than the client loses datagrams, as UDP would.
  if (session->sendsInFlight >= kMaxUdpSendsInFlight ||
      sendBytes_ + packet_.payload.size() > kMaxUdpSendBytes) {
    return;
  }
  auto payload = std::make_shared<std::vector<uint8_t>>(packet_.payload);
  ++session->sendsInFlight;
  sendBytes_ += payload->size();
  std::weak_ptr<UdpRelay> weak = self_;
  session->socket->AsyncSendTo(asio::buffer(*payload), packet_.address,
                               [weak, session, payload](const asio::error_code&, std::size_t) {
                                 --session->sendsInFlight;
                                 if (auto r = weak.lock()) r->sendBytes_ -= payload->size();
                               });
}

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
        session->lastActive = std::chrono::steady_clock::now();
        if (!r->owner_.LogTraffic(0, n)) return;
        std::vector<protocol::Bytes> fragments;
        auto status = protocol::FragmentUDPMessage(session->id, session->nextPacketId++, sender,
                                                   protocol::ByteView(session->buffer.data(), n),
                                                   r->owner_.MaxDatagramPayload(), fragments);
        // A full queue loses the datagram, as a full link would.
        if (status == protocol::FragmentStatus::kOk && r->owner_.QueueDatagrams(fragments)) {
          r->owner_.ScheduleFlush();
        }
        r->StartReceive(session);
      });
}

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
  if (session->closed) return;
  session->closed = true;
  session->idleTimer.cancel();
  session->socket->Close();
  reassembler_.Forget(session->id);
  if (auto it = sessions_.find(session->id); it != sessions_.end() && it->second == session) {
    sessions_.erase(it);
  }
  config_.hooks->UDPError(owner_.ClientAddress(), owner_.ClientId(), session->id, error);
}

void UdpRelay::CloseAll() {
  closed_ = true;
  auto sessions = sessions_;
  for (auto& [id, u] : sessions) CloseSession(u, std::nullopt);
  sessions_.clear();
}

void UdpRelay::Abandon() {
  closed_ = true;
  for (auto& [id, u] : sessions_) {
    if (!u->closed && u->socket) u->socket->Close();
    u->closed = true;
  }
  sessions_.clear();
}

}  // namespace hy2
