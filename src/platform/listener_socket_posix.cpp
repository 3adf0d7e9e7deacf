#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/listener_socket.h"

namespace platform {

void SetListenerOptions(NativeSocket sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Answers go out as a header write and a body write; with Nagle on, the
  // body waits for the client's delayed ACK, some 40 ms on every poll.
  // Accepted connections inherit the option from the listener.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

}  // namespace platform
