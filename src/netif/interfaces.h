#pragma once

// The addresses of this machine's network interfaces, as the operating
// system lists them.

#include <asio/ip/address.hpp>
#include <vector>

#include "base/error.h"

namespace netif {

struct InterfaceAddress {
  asio::ip::address address;
  // Addresses listed without a network mask are not interface addresses
  // proper (anycast, for example).
  bool hasNetmask = true;
};

// Every address of every interface, in the order the system gives them
// (getifaddrs on POSIX, GetAdaptersAddresses on Windows).
base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

}  // namespace netif
