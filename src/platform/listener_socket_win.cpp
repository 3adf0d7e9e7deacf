#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/listener_socket.h"

namespace platform {

void SetListenerOptions(NativeSocket sock) {
  const SOCKET s = static_cast<SOCKET>(sock);
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  // Answers go out as a header write and a body write; with Nagle on, the
  // body waits for the client's delayed ACK. Accepted connections inherit
  // the option from the listener.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace platform
