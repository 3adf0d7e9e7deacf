#include "hysrv/addr.h"

#include <algorithm>

namespace hysrv {

std::string EndpointText(asio::ip::address address, std::uint16_t port) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.is_v6() ? "[" + address.to_string() + "]:" + std::to_string(port)
                         : address.to_string() + ":" + std::to_string(port);
}

bool LiteralEndpoint(const base::HostPort& hp, asio::ip::address& addr, std::uint16_t& port) {
  auto number = base::ParsePort(hp.port, base::PortZero::kAllowed);
  if (!number) return false;
  asio::error_code ec;
  addr = asio::ip::make_address(hp.host, ec);
  if (ec) return false;
  port = *number;
  return true;
}

base::Result<ProtectedTargets> ProtectedTargets::Parse(const std::vector<std::string>& addrs) {
  ProtectedTargets out;
  for (const auto& text : addrs) {
    auto hp = base::SplitHostPortNeedingPort(text);
    if (!hp.ok()) return hp.error();
    // Port 0 is refused here, though LiteralEndpoint accepts it.
    auto port = base::ParsePort(hp->port, base::PortZero::kRefused);
    if (!port) return base::Error("address " + text + ": invalid port");
    // Duplicate ports are kept; they only repeat a match.
    out.ports_.push_back(*port);
  }
  return out;
}

bool ProtectedTargets::Blocks(const asio::ip::address& address, std::uint16_t port) const {
  if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) return false;
  asio::ip::address a = address;
  // "::ffff:127.0.0.1" reaches the IPv4 loopback through a dual-stack socket.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback() || a.is_unspecified();
}

std::string ProtectedRefusal(const std::string& target) {
  return "target " + target +
         " is a protected local service and cannot be reached through the proxy";
}

}  // namespace hysrv
