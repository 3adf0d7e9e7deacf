/*
 * Receives up to 32 datagrams per recvmmsg into fixed 4096-byte slots of rxBuffer_, reading each
 * one's destination from the packet-info control message. Sends go out with sendmsg, which
 * attaches the source address and, where UDP_SEGMENT is defined, a segment size so the kernel
 * splits one buffer into packets. ConfigurePlatform turns on packet-info reporting; without it,
 * every datagram is reported as sent to the socket's own address. gso_ starts on and is turned off
 * for the socket's life once the kernel rejects segmentation. From then on, batches go out one
 * packet per call.
 */
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "hy2/hy2.h"
#include "hy2/packet_info.h"
#include "hy2/udp_socket.h"

namespace hy2 {

namespace {

// rxBuffer_ holds kBatch slots of kSlot bytes, which is 128 KiB.
constexpr int kBatch = 32;
// Larger than any packet a peer may send us (we advertise 4096).
constexpr std::size_t kSlot = 4096;
constexpr std::size_t kControl = 128;

bool IsV6Socket(const Endpoint& local) {
  return local.address().is_v6();
}

// The destination address of a received datagram.
bool ReadDestination(msghdr& msg, const Endpoint& socketLocal, Endpoint& out) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (ReadPacketInfo<in_pktinfo, in6_pktinfo>(cm->cmsg_level, cm->cmsg_type, CMSG_DATA(cm),
                                                socketLocal, out)) {
      return true;
    }
  }
  return false;
}

// Appends one control message carrying `info`.
template <typename Info>
void AddControl(msghdr& msg, cmsghdr* cm, int level, int type, const Info& info) {
  cm->cmsg_level = level;
  cm->cmsg_type = type;
  // cmsg_len excludes trailing padding while msg_controllen grows by the padded CMSG_SPACE, so a
  // following message starts aligned.
  cm->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(cm), &info, sizeof info);
  msg.msg_controllen += CMSG_SPACE(sizeof info);
}

// Appends the source-address control message for `from` unless the
// system is to choose.
void AddSource(msghdr& msg, cmsghdr* cm, const Endpoint& from) {
  WritePacketInfo<in_pktinfo, in6_pktinfo>(
      from, &in_pktinfo::ipi_spec_dst,
      [&](int level, int type, const auto& info) { AddControl(msg, cm, level, type, info); });
}

// One sendmsg from `from`; `segment` > 0 has the kernel split the buffer
// into packets of that size. The system call's result (errno set).
ssize_t SendMessage(int fd, const uint8_t* data, std::size_t len, const Endpoint& to,
                    const Endpoint& from, uint16_t segment) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // This leaves room for a segment-size message followed by the larger, IPv6, packet-info.
  alignas(
      cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msg.msg_control = control;
  char* next = control;
#if defined(UDP_SEGMENT)
  if (segment > 0) {
    AddControl(msg, reinterpret_cast<cmsghdr*>(next), SOL_UDP, UDP_SEGMENT, segment);
    next += CMSG_SPACE(sizeof segment);
  }
#endif
  AddSource(msg, reinterpret_cast<cmsghdr*>(next), from);
  // With no control message added, no control buffer is passed at all.
  if (msg.msg_controllen == 0) msg.msg_control = nullptr;
  ssize_t rv;
  // Interrupted calls are retried, so the errno callers read comes from the final attempt.
  do {
    rv = ::sendmsg(fd, &msg, 0);
  } while (rv < 0 && errno == EINTR);
  return rv;
}

bool WouldBlock(int err) {
  // ENOBUFS, a full device queue, is treated like a full socket buffer, so the packets are held
  // and retried rather than dropped.
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS;
}

}  // namespace

UdpSocket::UdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  rxBuffer_.resize(kBatch * kSlot);
}

base::Status UdpSocket::ConfigurePlatform() {
  int on = 1;
  int fd = socket_.native_handle();
  if (IsV6Socket(localEndpoint_)) {
    // pktinfo_ records whether destinations can be read; ReceiveQueued only looks for them when it
    // is set.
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
  // At most 8 rounds of 32, that is 256 datagrams, are read per call so other work gets its turn.
  // A short batch means the queue was emptied.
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
      return base::Error("read udp: " + base::LowerFirst(std::strerror(errno)));
    }
    for (int i = 0; i < n && socket_.is_open(); ++i) {
      // Larger than any packet a peer may send us: not QUIC.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      ReceivedDatagram d;
      d.data = rxBuffer_.data() + i * kSlot;
      d.len = msgs[i].msg_len;
      // The kernel sets msg_namelen for the sender's family, and the endpoint is resized to match.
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
  // A buffer holding one packet needs no segmentation; for example, segment 1200 with len 1000
  // takes one send.
  if (segment == 0 || len <= segment) return SendOne(data, len, to, from);
#if defined(UDP_SEGMENT)
  if (gso_) {
    ssize_t rv =
        SendMessage(socket_.native_handle(), data, len, to, from, static_cast<uint16_t>(segment));
    if (rv >= 0) return {SendOutcome::kSent, len};
    // A segmented send that would block reports nothing sent, so the whole buffer is held.
    if (WouldBlock(errno)) return {SendOutcome::kWouldBlock, 0};
    // A device or kernel without segmentation offload: send one by one
    // from now on.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) {
      return {SendOutcome::kDropped, 0};
    }
    gso_ = false;
  }
#endif
  // For example, len 3000 with segment 1200 sends 1200, 1200 and 600 bytes at offsets 0, 1200 and
  // 2400. A would-block at offset 2400 reports 2400 sent, so the caller keeps the last 600 bytes.
  // A dropped packet is skipped and the loop goes on.
  for (std::size_t off = 0; off < len; off += segment) {
    SendResult r = SendOne(data + off, std::min(segment, len - off), to, from);
    if (r.outcome == SendOutcome::kWouldBlock) return {SendOutcome::kWouldBlock, off};
  }
  return {SendOutcome::kSent, len};
}

SendResult UdpSocket::SendOne(const uint8_t* data, std::size_t len, const Endpoint& to,
                              const Endpoint& from) {
  ssize_t rv = SendMessage(socket_.native_handle(), data, len, to, from, 0);
  if (rv >= 0) return {SendOutcome::kSent, len};
  if (WouldBlock(errno)) return {SendOutcome::kWouldBlock, 0};
  return {SendOutcome::kDropped, 0};
}

void IgnorePortUnreachable(asio::ip::udp::socket&) {
  // Linux reports ICMP errors only on connected sockets or with IP_RECVERR.
}

}  // namespace hy2
