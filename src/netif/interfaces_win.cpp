// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

#include "netif/interfaces.h"

namespace netif {
namespace {

// Turns a Windows error code into system text, trimming trailing newlines, carriage returns and
// periods, so "Access is denied.\r\n" becomes "Access is denied"; with no system text, code 87
// becomes "error 87".
std::string WindowsErrorText(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
  // FormatMessageA allocated the buffer, so LocalFree releases it.
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
    out.pop_back();
  return out;
}

}  // namespace

base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // On ERROR_BUFFER_OVERFLOW the call writes the needed size into size, and the loop resizes and
  // retries; after four overflows the result stays an error.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the sizing call and the real one.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // A machine with no addresses yields an empty list, not an error.
  if (result == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (result != NO_ERROR) return base::Error(WindowsErrorText(result));

  std::vector<InterfaceAddress> out;
  auto add = [&out](const SOCKET_ADDRESS& socketAddress, bool hasNetmask) {
    const sockaddr* sa = socketAddress.lpSockaddr;
    if (sa == nullptr) return;
    InterfaceAddress address;
    address.hasNetmask = hasNetmask;
    if (sa->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      address.address = asio::ip::address_v6(bytes);
    } else if (sa->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      address.address = asio::ip::address_v4(bytes);
    } else {
      return;
    }
    out.push_back(address);
  };
  // The adapters form a linked list inside buffer, which must live until the loop ends.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    // Unicast addresses count as having a netmask.
    for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) add(u->Address, true);
    // Anycast addresses have no on-link prefix; they are listed but never chosen.
    for (auto* a = adapter->FirstAnycastAddress; a != nullptr; a = a->Next) add(a->Address, false);
  }
  return out;
}

}  // namespace netif
