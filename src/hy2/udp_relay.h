#pragma once

// Internal to the hy2 library: UDP relaying on a connection's QUIC
// datagrams, one outbound socket per client session.

#include <array>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hy2/hy2.h"
#include "hy2/protocol.h"
#include "hy2/relay_owner.h"

namespace hy2 {

struct UdpSession {
  UdpSession(asio::io_context& io, uint32_t sessionId) : id(sessionId), idleTimer(io) {}

  uint32_t id;
  std::shared_ptr<OutboundUdp> socket;
  std::array<uint8_t, 4096> buffer{};
  uint16_t nextPacketId = 0;
  std::chrono::steady_clock::time_point lastActive;
  asio::steady_timer idleTimer;
  std::size_t sendsInFlight = 0;
  bool closed = false;
};

class UdpRelay {
 public:
  UdpRelay(asio::io_context& io, const ServerConfig& config, RelayOwner& owner)
      : io_(io), config_(config), owner_(owner) {}
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // `self` shares the owner's lifetime: handlers of outbound I/O and idle
  // timers hold it weakly and do nothing once the connection is gone.
  void Start(std::weak_ptr<UdpRelay> self) { self_ = std::move(self); }

  // A datagram from an authenticated client.
  void OnMessage(const uint8_t* data, std::size_t len);

  // The connection has ended: every session closes.
  void CloseAll();
  // The server is destroyed without serving: release without hooks.
  void Abandon();

 private:
  void StartReceive(const std::shared_ptr<UdpSession>& session);
  // A datagram from the target, in the session's buffer, for the client.
  // False when the connection ends because of it.
  bool OnReply(UdpSession& session, std::size_t n, const std::string& sender);
  void ArmIdle(const std::shared_ptr<UdpSession>& session);
  void CloseSession(const std::shared_ptr<UdpSession>& session, std::optional<base::Error> error);

  asio::io_context& io_;
  const ServerConfig& config_;
  RelayOwner& owner_;
  std::weak_ptr<UdpRelay> self_;
  bool closed_ = false;

  std::map<uint32_t, std::shared_ptr<UdpSession>> sessions_;
  protocol::Reassembler reassembler_;
  protocol::Reassembler::Packet packet_;
  std::size_t sendBytes_ = 0;
};

}  // namespace hy2
