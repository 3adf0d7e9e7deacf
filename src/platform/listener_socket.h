#pragma once
// Options of the dashboard's listening TCP socket: the port is this
// program's alone, and small answers leave at once.
#include <cstdint>

namespace platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Call before bind. Plain SO_REUSEADDR on POSIX, where the socket library's
// default would also set SO_REUSEPORT on some builds and let a second
// instance share the port unnoticed; exclusive use on Windows, where
// SO_REUSEADDR would let one steal a port in use. TCP_NODELAY on both.
void SetListenerOptions(NativeSocket sock);

}  // namespace platform
