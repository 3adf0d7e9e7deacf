#pragma once

#include <asio/ip/udp.hpp>

#ifdef _WIN32
#include <mswsock.h>
#endif

namespace hy2 {

// Windows turns an ICMP port-unreachable caused by one peer into an error
// on the next receive of the whole UDP socket (WSAECONNRESET), which would
// look like the socket failing. Other systems need nothing.
inline void IgnorePeerUnreachable(asio::ip::udp::socket& socket) {
#ifdef _WIN32
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
           nullptr, nullptr);
#else
  (void)socket;
#endif
}

}  // namespace hy2
