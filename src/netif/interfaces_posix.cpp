/*
 * Walks the getifaddrs list and copies each IPv4 and IPv6 address into an InterfaceAddress, noting
 * whether the entry had a netmask. Entries without an address or of other families are skipped.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netif/interfaces.h"

namespace netif {

base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  // getifaddrs sets errno on failure, and its text becomes the error.
  if (getifaddrs(&list) != 0) return base::Error(std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Some entries, such as interfaces without an address, carry a null ifa_addr.
    if (entry->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    address.hasNetmask = entry->ifa_netmask != nullptr;
    if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      // The 16 bytes are in network order, as asio's bytes_type expects; the scope id is not kept.
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      address.address = asio::ip::address_v6(bytes);
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      address.address = asio::ip::address_v4(bytes);
    } else {
      continue;  // link-layer and other families carry no IP address
    }
    out.push_back(address);
  }
  // The loop has no early return, so the list is always freed.
  freeifaddrs(list);
  return out;
}

}  // namespace netif
