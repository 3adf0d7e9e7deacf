#pragma once

// Addresses as the proxy reads and writes them, and the local services
// that proxy clients must not reach.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace hysrv {

// "host:port" of an address, in the form of the library's client
// addresses: IPv6 in brackets, IPv4-mapped addresses as plain IPv4
// (replies on a dual-stack socket come mapped).
std::string EndpointText(asio::ip::address address, std::uint16_t port);

// The address and port of a target written as an IP literal and a number;
// false for anything that needs the resolver. IP literals skip it: asio
// hands every lookup, even a numeric one, to its resolver thread, which is
// too slow for a per-datagram path.
bool LiteralEndpoint(const base::HostPort& hp, asio::ip::address& addr, std::uint16_t& port);

// Local services that proxy clients must not reach through the tunnel. The
// dashboard trusts loopback peers, and every relayed connection comes from
// this machine, so without this rule an authenticated client could drive the
// dashboard. Only the listed ports on loopback and unspecified addresses are
// refused here, even where a test lets the target policy allow loopback.
class ProtectedTargets {
 public:
  ProtectedTargets() = default;

  // Each entry is "host:port" with a numeric port.
  static base::Result<ProtectedTargets> Parse(const std::vector<std::string>& addrs);

  bool Blocks(const asio::ip::address& address, std::uint16_t port) const;
  bool empty() const { return ports_.empty(); }

 private:
  std::vector<std::uint16_t> ports_;
};

// The text a client sees when its target is refused.
std::string ProtectedRefusal(const std::string& target);

}  // namespace hysrv
