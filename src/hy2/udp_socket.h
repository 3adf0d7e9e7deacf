#pragma once

// The server's one UDP socket. Receiving reports each datagram's destination
// address: on a host with several addresses the reply must leave from the
// address the client dialled, or NATs and firewalls drop it. Sending takes
// that address as the source and sends equal-sized packets with one system
// call where the kernel can split them. Packets the kernel refuses because
// its buffer is full are held in order until the socket is writable.
// One implementation per platform (udp_socket_linux.cpp, udp_socket_win.cpp).

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"

namespace hy2 {

using Endpoint = asio::ip::udp::endpoint;

struct ReceivedDatagram {
  const uint8_t* data = nullptr;
  std::size_t len = 0;
  Endpoint remote;
  // The address the client sent to, in the socket's family; the socket's
  // own (possibly wildcard) address when the system did not say.
  Endpoint local;
};

enum class SendOutcome {
  kSent,
  // The socket buffer is full; `sent` bytes went out before it filled.
  kWouldBlock,
  // Lost like on the network (unreachable peer, oversized): not retried.
  kDropped,
};

struct SendResult {
  SendOutcome outcome = SendOutcome::kSent;
  std::size_t sent = 0;
};

// Packets the socket refused, kept in order until it takes them. Separate
// from the socket so the holding can be tested without filling a real
// kernel buffer.
class HeldSends {
 public:
  // Sends `len` bytes as packets of `segment` bytes (the last may be shorter)
  // from `from` (unspecified: the system chooses) to `to`.
  using TrySend =
      std::function<SendResult(const uint8_t* data, std::size_t len, std::size_t segment,
                               const Endpoint& to, const Endpoint& from)>;

  explicit HeldSends(TrySend trySend) : trySend_(std::move(trySend)) {}

  // Sends at once unless earlier packets are held; holds what the socket
  // refuses. False when something is (now) held.
  bool Send(const uint8_t* data, std::size_t len, std::size_t segment, const Endpoint& to,
            const Endpoint& from);
  // Retries the held packets in order; true when none is left.
  bool Resume();
  bool holding() const { return !held_.empty(); }
  std::size_t heldBytes() const { return heldBytes_; }
  void Clear();

  // Beyond this the oldest held packets are dropped; QUIC recovers them.
  static constexpr std::size_t kMaxHeldBytes = 1 << 20;

 private:
  struct Batch {
    std::vector<uint8_t> bytes;
    std::size_t segment;
    Endpoint to, from;
  };
  void Hold(const uint8_t* data, std::size_t len, std::size_t segment, const Endpoint& to,
            const Endpoint& from);

  TrySend trySend_;
  std::deque<Batch> held_;
  std::size_t heldBytes_ = 0;
};

class UdpSocket {
 public:
  explicit UdpSocket(asio::ip::udp::socket socket);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Non-blocking mode, buffer sizes, destination-address reporting and the
  // platform's quirks. Errors are texts such as "socket: bad descriptor".
  base::Status Configure();

  // Reads the datagrams queued now (a bounded number) and hands each to
  // `deliver`. An error means the socket is broken.
  using Deliver = std::function<void(const ReceivedDatagram&)>;
  base::Status ReceiveQueued(const Deliver& deliver);

  // Sends `len` bytes as packets of `segment` bytes, the last possibly
  // shorter; `from` unspecified lets the system choose the source.
  SendResult Send(const uint8_t* data, std::size_t len, std::size_t segment, const Endpoint& to,
                  const Endpoint& from);

  asio::ip::udp::socket& socket() { return socket_; }
  const Endpoint& localEndpoint() const { return localEndpoint_; }
  bool isOpen() const { return socket_.is_open(); }
  void Close();

 private:
  // The platform's part of Configure: destination-address reporting and
  // its quirks.
  base::Status ConfigurePlatform();
  SendResult SendOne(const uint8_t* data, std::size_t len, const Endpoint& to,
                     const Endpoint& from);

  asio::ip::udp::socket socket_;
  Endpoint localEndpoint_;
  std::vector<uint8_t> rxBuffer_;
  bool gso_ = true;
  bool pktinfo_ = false;
};

// A datagram's destination as the system reports it (4 address bytes, or
// 16 and the interface index), as an endpoint of the socket's family: an
// IPv4 destination on a dual-stack socket becomes IPv4-mapped.
Endpoint DestinationV4(const void* addr, const Endpoint& socketLocal);
Endpoint DestinationV6(const void* addr, uint32_t ifindex, const Endpoint& socketLocal);

// What a reply is sent from: IPv4-mapped addresses as IPv4; none when
// `from` is unspecified and the system is to choose.
std::optional<asio::ip::address> SourceAddress(const Endpoint& from);

}  // namespace hy2
