#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "hy2/hy2.h"
#include "hy2/udp_socket.h"

namespace hy2 {

namespace {

constexpr int kBatch = 32;
// Larger than any packet a peer may send us (we advertise 4096).
constexpr std::size_t kSlot = 4096;
constexpr std::size_t kControl = 128;

bool IsV6Socket(const Endpoint& local) {
  return local.address().is_v6();
}

// The destination address of a received datagram, in the socket's family
// (an IPv4 destination on a dual-stack socket becomes IPv4-mapped).
bool ReadDestination(msghdr& msg, const Endpoint& socketLocal, Endpoint& out) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cm), sizeof info);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &info.ipi_addr, 4);
      asio::ip::address_v4 v4(b);
      if (IsV6Socket(socketLocal)) {
        out = Endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, v4), socketLocal.port());
      } else {
        out = Endpoint(v4, socketLocal.port());
      }
      return true;
    }
    if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cm), sizeof info);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &info.ipi6_addr, 16);
      asio::ip::address_v6 v6(b);
      // A link-local source only means something on its interface.
      if (v6.is_link_local()) v6.scope_id(info.ipi6_ifindex);
      out = Endpoint(v6, socketLocal.port());
      return true;
    }
  }
  return false;
}

// Appends the source-address control message for `from`; false when the
// system is to choose.
bool AddSource(msghdr& msg, cmsghdr*& cm, const Endpoint& from) {
  if (from.address().is_unspecified()) return false;
  asio::ip::address addr = from.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) {
    in_pktinfo info{};
    auto b = addr.to_v4().to_bytes();
    std::memcpy(&info.ipi_spec_dst, b.data(), 4);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    msg.msg_controllen += CMSG_SPACE(sizeof info);
  } else {
    in6_pktinfo info{};
    auto v6 = addr.to_v6();
    auto b = v6.to_bytes();
    std::memcpy(&info.ipi6_addr, b.data(), 16);
    info.ipi6_ifindex = v6.is_link_local() ? v6.scope_id() : 0;
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    msg.msg_controllen += CMSG_SPACE(sizeof info);
  }
  cm = reinterpret_cast<cmsghdr*>(reinterpret_cast<char*>(cm) + CMSG_SPACE(sizeof(in6_pktinfo)));
  return true;
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS;
}

}  // namespace

UdpSocket::UdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  rxBuffer_.resize(kBatch * kSlot);
}

base::Status UdpSocket::Configure() {
  if (!socket_.is_open()) return base::Error("socket is not open");
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return base::Error("socket: " + LowerFirst(ec.message()));
  // Bursts from many clients arrive between two turns of the loop; the
  // defaults drop them.
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  localEndpoint_ = socket_.local_endpoint(ec);
  if (ec) return base::Error("socket: " + LowerFirst(ec.message()));
  int on = 1;
  int fd = socket_.native_handle();
  if (IsV6Socket(localEndpoint_)) {
    pktinfo_ = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
    // IPv4 clients of a dual-stack socket; refused on IPv6-only sockets.
    (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    pktinfo_ = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
  }
  return base::Ok();
}

base::Status UdpSocket::ReceiveQueued(const Deliver& deliver) {
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iovs;
  std::array<sockaddr_storage, kBatch> addrs;
  alignas(cmsghdr) std::array<std::array<char, kControl>, kBatch> controls;
  for (int round = 0; round < 8 && socket_.is_open(); ++round) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {rxBuffer_.data() + i * kSlot, kSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = kControl;
    }
    int n = ::recvmmsg(socket_.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // ICMP errors surface here; they concern one peer.
      if (errno == EINTR || errno == ECONNREFUSED || errno == ECONNRESET) continue;
      return base::Error("read udp: " + LowerFirst(std::strerror(errno)));
    }
    for (int i = 0; i < n && socket_.is_open(); ++i) {
      // Larger than any packet a peer may send us: not QUIC.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      ReceivedDatagram d;
      d.data = rxBuffer_.data() + i * kSlot;
      d.len = msgs[i].msg_len;
      std::memcpy(d.remote.data(), &addrs[i], msgs[i].msg_hdr.msg_namelen);
      d.remote.resize(msgs[i].msg_hdr.msg_namelen);
      if (!pktinfo_ || !ReadDestination(msgs[i].msg_hdr, localEndpoint_, d.local)) {
        d.local = localEndpoint_;
      }
      deliver(d);
    }
    if (n < kBatch) break;
  }
  return base::Ok();
}

SendResult UdpSocket::Send(const uint8_t* data, std::size_t len, std::size_t segment,
                           const Endpoint& to, const Endpoint& from) {
  if (!socket_.is_open()) return {SendOutcome::kDropped, 0};
  if (segment == 0 || len <= segment) return SendOne(data, len, to, from);
#if defined(UDP_SEGMENT)
  if (gso_) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(
        cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    cm = reinterpret_cast<cmsghdr*>(control + CMSG_SPACE(sizeof(uint16_t)));
    AddSource(msg, cm, from);
    ssize_t rv;
    do {
      rv = ::sendmsg(socket_.native_handle(), &msg, 0);
    } while (rv < 0 && errno == EINTR);
    if (rv >= 0) return {SendOutcome::kSent, len};
    if (WouldBlock(errno)) return {SendOutcome::kWouldBlock, 0};
    // A device or kernel without segmentation offload: send one by one
    // from now on.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) {
      return {SendOutcome::kDropped, 0};
    }
    gso_ = false;
  }
#endif
  for (std::size_t off = 0; off < len; off += segment) {
    SendResult r = SendOne(data + off, std::min(segment, len - off), to, from);
    if (r.outcome == SendOutcome::kWouldBlock) return {SendOutcome::kWouldBlock, off};
  }
  return {SendOutcome::kSent, len};
}

SendResult UdpSocket::SendOne(const uint8_t* data, std::size_t len, const Endpoint& to,
                              const Endpoint& from) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msg.msg_control = control;
  cmsghdr* cm = reinterpret_cast<cmsghdr*>(control);
  if (!AddSource(msg, cm, from)) msg.msg_control = nullptr;
  ssize_t rv;
  do {
    rv = ::sendmsg(socket_.native_handle(), &msg, 0);
  } while (rv < 0 && errno == EINTR);
  if (rv >= 0) return {SendOutcome::kSent, len};
  if (WouldBlock(errno)) return {SendOutcome::kWouldBlock, 0};
  return {SendOutcome::kDropped, 0};
}

void IgnorePortUnreachable(asio::ip::udp::socket&) {
  // Linux reports ICMP errors only on connected sockets or with IP_RECVERR.
}

void UdpSocket::Close() {
  asio::error_code ec;
  socket_.close(ec);
}

}  // namespace hy2
