#pragma once

// Internal to the hy2 library: the packet-information control messages
// both socket files read and write (IP_PKTINFO, IPV6_PKTINFO). Included
// after the platform's socket headers, whose structures it is given.

#include <cstring>

#include "hy2/udp_socket.h"

namespace hy2 {

// The destination of a received datagram from one control message; false
// when the message says something else.
template <typename Info4, typename Info6>
bool ReadPacketInfo(int level, int type, const void* data, const Endpoint& socketLocal,
                    Endpoint& out) {
  if (level == IPPROTO_IP && type == IP_PKTINFO) {
    Info4 info;
    std::memcpy(&info, data, sizeof info);
    out = DestinationV4(&info.ipi_addr, socketLocal);
    return true;
  }
  if (level == IPPROTO_IPV6 && type == IPV6_PKTINFO) {
    Info6 info;
    std::memcpy(&info, data, sizeof info);
    out = DestinationV6(&info.ipi6_addr, info.ipi6_ifindex, socketLocal);
    return true;
  }
  return false;
}

// Hands the control message that makes a datagram leave from `from` to
// `add(level, type, info)`; nothing when the system is to choose.
// `source4` is the IPv4 structure's field that names the source.
template <typename Info4, typename Info6, typename Source4, typename Add>
void WritePacketInfo(const Endpoint& from, Source4 Info4::*source4, Add add) {
  auto addr = SourceAddress(from);
  if (!addr) return;
  if (addr->is_v4()) {
    Info4 info{};
    auto b = addr->to_v4().to_bytes();
    std::memcpy(&(info.*source4), b.data(), b.size());
    add(IPPROTO_IP, IP_PKTINFO, info);
    return;
  }
  Info6 info{};
  auto v6 = addr->to_v6();
  auto b = v6.to_bytes();
  std::memcpy(&info.ipi6_addr, b.data(), b.size());
  info.ipi6_ifindex =
      v6.is_link_local() ? static_cast<decltype(info.ipi6_ifindex)>(v6.scope_id()) : 0;
  add(IPPROTO_IPV6, IPV6_PKTINFO, info);
}

}  // namespace hy2
