#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hysrv {

struct hostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port" or ":port"; the host may be empty, the port not.
base::Result<hostPort> splitHostPort(std::string_view text);

// Local services that proxy clients must not reach through the tunnel. The
// dashboard trusts loopback peers, and every relayed connection comes from
// this machine, so without this rule an authenticated client could drive the
// dashboard. Only the listed ports on loopback and unspecified addresses are
// refused; every other local or LAN target stays reachable.
class protectedTargets {
 public:
  protectedTargets() = default;

  // Each entry is "host:port" with a numeric port.
  static base::Result<protectedTargets> Parse(const std::vector<std::string>& addrs);

  bool Blocks(const asio::ip::address& address, std::uint16_t port) const;
  bool empty() const { return ports_.empty(); }

 private:
  std::vector<std::uint16_t> ports_;
};

// The text a client sees when its target is refused.
std::string protectedRefusal(const std::string& target);

}  // namespace hysrv
