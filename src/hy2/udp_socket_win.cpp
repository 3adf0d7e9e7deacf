// Windows: one datagram per call through Asio. The destination address of
// received datagrams is not read here yet (WSARecvMsg with IP_PKTINFO), so
// replies leave from the address the system picks.

// Asio brings in the Winsock headers in the order they need.
#include "hy2/udp_socket.h"

#include <mstcpip.h>

#include "hy2/hy2.h"

namespace hy2 {

namespace {

constexpr std::size_t kSlot = 4096;
constexpr int kMaxPerWakeup = 256;

}  // namespace

void IgnorePortUnreachable(asio::ip::udp::socket& socket) {
  // Without this, one ICMP port-unreachable (a client that went away) makes
  // the next receive on the socket fail with WSAECONNRESET.
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned,
           nullptr, nullptr);
}

UdpSocket::UdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  rxBuffer_.resize(kSlot);
}

base::Status UdpSocket::ConfigurePlatform() {
  IgnorePortUnreachable(socket_);
  return base::Ok();
}

base::Status UdpSocket::ReceiveQueued(const Deliver& deliver) {
  for (int i = 0; i < kMaxPerWakeup && socket_.is_open(); ++i) {
    ReceivedDatagram d;
    asio::error_code ec;
    d.len = socket_.receive_from(asio::buffer(rxBuffer_), d.remote, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      // ICMP errors concern one peer.
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
      // Larger than any packet a peer may send us: not QUIC.
      if (ec == asio::error::message_size) continue;
      return base::Error("read udp: " + LowerFirst(ec.message()));
    }
    d.data = rxBuffer_.data();
    d.local = localEndpoint_;
    deliver(d);
  }
  return base::Ok();
}

SendResult UdpSocket::Send(const uint8_t* data, std::size_t len, std::size_t segment,
                           const Endpoint& to, const Endpoint& from) {
  if (!socket_.is_open()) return {SendOutcome::kDropped, 0};
  if (segment == 0) segment = len;
  for (std::size_t off = 0; off < len; off += segment) {
    SendResult r = SendOne(data + off, std::min(segment, len - off), to, from);
    if (r.outcome == SendOutcome::kWouldBlock) return {SendOutcome::kWouldBlock, off};
  }
  return {SendOutcome::kSent, len};
}

SendResult UdpSocket::SendOne(const uint8_t* data, std::size_t len, const Endpoint& to,
                              const Endpoint&) {
  asio::error_code ec;
  socket_.send_to(asio::buffer(data, len), to, 0, ec);
  if (!ec) return {SendOutcome::kSent, len};
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::no_buffer_space) {
    return {SendOutcome::kWouldBlock, 0};
  }
  return {SendOutcome::kDropped, 0};
}

}  // namespace hy2
