// UDP relaying on QUIC datagrams: one outbound socket per client session.

#include "hy2/connection.h"

#include <algorithm>

#include "hy2/connection_util.h"

namespace hy2 {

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
        // A full queue loses the datagram, as a full link would.
        if (status == protocol::FragmentStatus::kOk && c->scheduler_.QueueDatagrams(fragments)) {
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
