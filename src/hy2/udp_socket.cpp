/*
 * Converts the addresses the system reports for received datagrams into endpoints of the socket's
 * family, and converts source endpoints back for sending. It also applies the portable part of
 * socket setup and keeps the packets the socket refused. HeldSends wraps a send function. Send
 * calls it only when nothing is held and appends whatever is refused to a FIFO. Resume drains that
 * FIFO from the front, trimming the front batch by the bytes that did go out.
 */
#include "hy2/udp_socket.h"

#include <cstring>

#include "base/strings.h"

namespace hy2 {

namespace {

Endpoint InSocketFamily(asio::ip::address addr, const Endpoint& socketLocal) {
  if (addr.is_v4() && socketLocal.address().is_v6()) {
    addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
  }
  return Endpoint(addr, socketLocal.port());
}

}  // namespace

Endpoint DestinationV4(const void* addr, const Endpoint& socketLocal) {
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), addr, b.size());
  return InSocketFamily(asio::ip::address_v4(b), socketLocal);
}

Endpoint DestinationV6(const void* addr, uint32_t ifindex, const Endpoint& socketLocal) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), addr, b.size());
  asio::ip::address_v6 v6(b);
  // A link-local address only means something on its interface.
  if (v6.is_link_local()) v6.scope_id(ifindex);
  return InSocketFamily(v6, socketLocal);
}

std::optional<asio::ip::address> SourceAddress(const Endpoint& from) {
  asio::ip::address addr = from.address();
  if (addr.is_unspecified()) return std::nullopt;
  // This reverses InSocketFamily: the mapped form goes back to plain IPv4 for the source address.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

base::Status UdpSocket::Configure() {
  if (!socket_.is_open()) return base::Error("socket is not open");
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return base::Error("socket: " + base::LowerFirst(ec.message()));
  // Bursts from many clients arrive between two turns of the loop; the
  // defaults drop them.
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  localEndpoint_ = socket_.local_endpoint(ec);
  if (ec) return base::Error("socket: " + base::LowerFirst(ec.message()));
  return ConfigurePlatform();
}

void UdpSocket::Close() {
  asio::error_code ec;
  socket_.close(ec);
}

bool HeldSends::Send(const uint8_t* data, std::size_t len, std::size_t segment, const Endpoint& to,
                     const Endpoint& from) {
  if (!held_.empty()) {
    // Order matters to the peer's loss detection less than to our pacing,
    // but overtaking held packets would also starve them.
    Hold(data, len, segment, to, from);
    return false;
  }
  SendResult r = trySend_(data, len, segment, to, from);
  // kDropped also returns true, since the packet is lost rather than held.
  if (r.outcome != SendOutcome::kWouldBlock) return true;
  Hold(data + r.sent, len - r.sent, segment, to, from);
  return false;
}

bool HeldSends::Resume() {
  while (!held_.empty()) {
    Batch& b = held_.front();
    SendResult r = trySend_(b.bytes.data(), b.bytes.size(), b.segment, b.to, b.from);
    if (r.outcome == SendOutcome::kWouldBlock) {
      // The bytes that went out are cut from the front batch, which keeps its place for the next
      // Resume.
      b.bytes.erase(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(r.sent));
      heldBytes_ -= r.sent;
      return false;
    }
    heldBytes_ -= b.bytes.size();
    held_.pop_front();
  }
  return true;
}

void HeldSends::Clear() {
  held_.clear();
  heldBytes_ = 0;
}

void HeldSends::Hold(const uint8_t* data, std::size_t len, std::size_t segment, const Endpoint& to,
                     const Endpoint& from) {
  held_.push_back({std::vector<uint8_t>(data, data + len), segment, to, from});
  heldBytes_ += len;
  // Whole batches are dropped from the oldest, never the last, so one batch above the limit is
  // still kept. For example, with 600 KiB and 500 KiB held, the 1100 KiB total exceeds 1 MiB, so
  // the 600 KiB batch goes.
  while (heldBytes_ > kMaxHeldBytes && held_.size() > 1) {
    heldBytes_ -= held_.front().bytes.size();
    held_.pop_front();
  }
}

}  // namespace hy2
