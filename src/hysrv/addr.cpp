#include "hysrv/addr.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace hysrv {

base::Result<hostPort> splitHostPort(std::string_view text) {
  auto parts = base::SplitHostPort(text);
  if (!parts.ok()) return parts.error();
  // A dial or a listen needs a port.
  if (parts->port.empty())
    return base::Error("address " + std::string(text) + ": missing port in address");
  return hostPort{std::move(parts->host), std::move(parts->port)};
}

base::Result<protectedTargets> protectedTargets::Parse(const std::vector<std::string>& addrs) {
  protectedTargets out;
  for (const auto& text : addrs) {
    auto hp = splitHostPort(text);
    if (!hp.ok()) return hp.error();
    unsigned value = 0;
    const char* first = hp->port.data();
    const char* last = first + hp->port.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || value == 0 || value > 65535)
      return base::Error("address " + text + ": invalid port");
    out.ports_.push_back(static_cast<std::uint16_t>(value));
  }
  return out;
}

bool protectedTargets::Blocks(const asio::ip::address& address, std::uint16_t port) const {
  if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) return false;
  asio::ip::address a = address;
  // "::ffff:127.0.0.1" reaches the IPv4 loopback through a dual-stack socket.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback() || a.is_unspecified();
}

std::string protectedRefusal(const std::string& target) {
  return "target " + target +
         " is a protected local service and cannot be reached through the proxy";
}

}  // namespace hysrv
