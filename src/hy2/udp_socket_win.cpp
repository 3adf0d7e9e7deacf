// Windows: one datagram per call, through WSARecvMsg and WSASendMsg so the
// destination address of each received datagram is known and replies
// leave from it.

// Asio brings in the Winsock headers in the order they need.
#include "hy2/udp_socket.h"

#include <mstcpip.h>
#include <mswsock.h>
#include <ws2ipdef.h>

#include <cstring>

#include "base/strings.h"
#include "hy2/hy2.h"
#include "hy2/packet_info.h"

namespace hy2 {

namespace {

// One receive buffer of this size; a larger datagram fails with WSAEMSGSIZE and is skipped.
constexpr std::size_t kSlot = 4096;
// Datagrams taken per ReceiveQueued call, skipped ones included, before it returns with more still
// queued.
constexpr int kMaxPerWakeup = 256;
// Must hold one IN6_PKTINFO control message, the larger of the two packet-info kinds.
constexpr std::size_t kControl = 128;

// WSARecvMsg is only reachable through the provider's extension table.
LPFN_WSARECVMSG RecvMsgFunction(SOCKET s) {
  // Looked up once with the first caller's socket; that result, null included, serves every later
  // call.
  static LPFN_WSARECVMSG fn = [s] {
    GUID guid = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG found = nullptr;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &found, sizeof found,
                 &bytes, nullptr, nullptr) != 0) {
      return LPFN_WSARECVMSG{nullptr};
    }
    return found;
  }();
  return fn;
}

bool ReadDestination(WSAMSG& msg, const Endpoint& socketLocal, Endpoint& out) {
  // Stops at the first header ReadPacketInfo accepts; false when none does, as with an empty
  // control buffer.
  for (WSACMSGHDR* cm = WSA_CMSG_FIRSTHDR(&msg); cm; cm = WSA_CMSG_NXTHDR(&msg, cm)) {
    if (ReadPacketInfo<IN_PKTINFO, IN6_PKTINFO>(cm->cmsg_level, cm->cmsg_type, WSA_CMSG_DATA(cm),
                                                socketLocal, out)) {
      return true;
    }
  }
  return false;
}

template <typename Info>
void AddControl(WSAMSG& msg, int level, int type, const Info& info) {
  // Writes at the buffer start, so a message carries one entry; the buffer must be aligned and
  // hold WSA_CMSG_SPACE of Info.
  auto* cm = reinterpret_cast<WSACMSGHDR*>(msg.Control.buf);
  cm->cmsg_level = level;
  cm->cmsg_type = type;
  cm->cmsg_len = WSA_CMSG_LEN(sizeof info);
  std::memcpy(WSA_CMSG_DATA(cm), &info, sizeof info);
  msg.Control.len = static_cast<ULONG>(WSA_CMSG_SPACE(sizeof info));
}

// The source-address control message for `from`, unless the system is to
// choose.
void AddSource(WSAMSG& msg, const Endpoint& from) {
  // If no callback comes, Control.len stays 0 and SendOne passes no control data.
  WritePacketInfo<IN_PKTINFO, IN6_PKTINFO>(
      from, &IN_PKTINFO::ipi_addr,
      [&](int level, int type, const auto& info) { AddControl(msg, level, type, info); });
}

}  // namespace

void IgnorePortUnreachable(asio::ip::udp::socket& socket) {
  // Without this, one ICMP port-unreachable (a client that went away) makes
  // the next receive on the socket fail with WSAECONNRESET.
  BOOL off = FALSE;
  DWORD returned = 0;
  // The result is ignored; on failure resets still reach ReceiveQueued, which skips WSAECONNRESET.
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned,
           nullptr, nullptr);
}

UdpSocket::UdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  // One buffer serves every receive, so delivered data is valid only until the next read.
  rxBuffer_.resize(kSlot);
}

// Reads localEndpoint_, so that must be set first. Always Ok: a failure only leaves pktinfo_
// false, so receives use WSARecvFrom with the socket's own address as destination and sends carry
// no source.
base::Status UdpSocket::ConfigurePlatform() {
  IgnorePortUnreachable(socket_);
  SOCKET s = socket_.native_handle();
  DWORD on = 1;
  const char* value = reinterpret_cast<const char*>(&on);
  if (localEndpoint_.address().is_v6()) {
    pktinfo_ = setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, value, sizeof on) == 0;
    // IPv4 clients of a dual-stack socket; refused on IPv6-only sockets.
    (void)setsockopt(s, IPPROTO_IP, IP_PKTINFO, value, sizeof on);
  } else {
    pktinfo_ = setsockopt(s, IPPROTO_IP, IP_PKTINFO, value, sizeof on) == 0;
  }
  pktinfo_ = pktinfo_ && RecvMsgFunction(s) != nullptr;
  return base::Ok();
}

base::Status UdpSocket::ReceiveQueued(const Deliver& deliver) {
  SOCKET s = socket_.native_handle();
  LPFN_WSARECVMSG recvMsg = pktinfo_ ? RecvMsgFunction(s) : nullptr;
  // An empty queue ends the loop only through WSAEWOULDBLOCK, so the socket must be non-blocking.
  for (int i = 0; i < kMaxPerWakeup && socket_.is_open(); ++i) {
    sockaddr_storage from{};
    alignas(WSACMSGHDR) char control[kControl];
    WSABUF buf{static_cast<ULONG>(rxBuffer_.size()), reinterpret_cast<CHAR*>(rxBuffer_.data())};
    WSAMSG msg{};
    msg.name = reinterpret_cast<LPSOCKADDR>(&from);
    // Reset each pass because every receive shrinks namelen and Control.len to what it wrote.
    msg.namelen = sizeof from;
    msg.lpBuffers = &buf;
    msg.dwBufferCount = 1;
    msg.Control = {sizeof control, control};
    DWORD received = 0;
    int rc;
    if (recvMsg) {
      rc = recvMsg(s, &msg, &received, nullptr, nullptr);
    } else {
      DWORD flags = 0;
      rc = WSARecvFrom(s, &buf, 1, &received, &flags, msg.name, &msg.namelen, nullptr, nullptr);
    }
    if (rc == SOCKET_ERROR) {
      int err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) break;
      // ICMP errors concern one peer; an oversized datagram is not QUIC.
      if (err == WSAECONNRESET || err == WSAENETRESET || err == WSAEMSGSIZE) continue;
      // Any other error ends the call, leaving later datagrams queued.
      return base::Error(
          "read udp: " +
          base::LowerFirst(asio::error_code(err, asio::system_category()).message()));
    }
    ReceivedDatagram d;
    d.data = rxBuffer_.data();
    d.len = received;
    std::memcpy(d.remote.data(), &from, static_cast<std::size_t>(msg.namelen));
    // remote keeps the raw sockaddr bytes: 16 for IPv4, 28 for IPv6.
    d.remote.resize(static_cast<std::size_t>(msg.namelen));
    if (!recvMsg || !ReadDestination(msg, localEndpoint_, d.local)) d.local = localEndpoint_;
    deliver(d);
  }
  return base::Ok();
}

SendResult UdpSocket::Send(const uint8_t* data, std::size_t len, std::size_t segment,
                           const Endpoint& to, const Endpoint& from) {
  if (!socket_.is_open()) return {SendOutcome::kDropped, 0};
  // Zero means one datagram of the whole buffer; len 0 sends nothing and reports kSent with 0.
  if (segment == 0) segment = len;
  // E.g. len 3000, segment 1200 sends 1200, 1200, 600; would-block on the third returns
  // {kWouldBlock, 2400} for the caller to resume from. A dropped segment neither stops the loop
  // nor leaves the total.
  for (std::size_t off = 0; off < len; off += segment) {
    SendResult r = SendOne(data + off, std::min(segment, len - off), to, from);
    if (r.outcome == SendOutcome::kWouldBlock) return {SendOutcome::kWouldBlock, off};
  }
  return {SendOutcome::kSent, len};
}

SendResult UdpSocket::SendOne(const uint8_t* data, std::size_t len, const Endpoint& to,
                              const Endpoint& from) {
  WSABUF buf{static_cast<ULONG>(len), reinterpret_cast<CHAR*>(const_cast<uint8_t*>(data))};
  alignas(WSACMSGHDR) char control[kControl] = {};
  WSAMSG msg{};
  msg.name = const_cast<LPSOCKADDR>(reinterpret_cast<const sockaddr*>(to.data()));
  msg.namelen = static_cast<INT>(to.size());
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  msg.Control = {0, control};
  if (pktinfo_) AddSource(msg, from);
  if (msg.Control.len == 0) msg.Control.buf = nullptr;
  DWORD sent = 0;
  if (WSASendMsg(socket_.native_handle(), &msg, 0, &sent, nullptr, nullptr) == 0) {
    return {SendOutcome::kSent, len};
  }
  int err = WSAGetLastError();
  // Both mean the send queue is full for now; any other error drops only this datagram.
  if (err == WSAEWOULDBLOCK || err == WSAENOBUFS) return {SendOutcome::kWouldBlock, 0};
  return {SendOutcome::kDropped, 0};
}

}  // namespace hy2
