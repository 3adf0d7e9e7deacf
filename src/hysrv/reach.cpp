#include "hysrv/reach.h"

#include <chrono>

namespace hysrv {
namespace {

addressScope classifyV4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified()) return addressScope::kUnspecified;
  if (b[0] == 127) return addressScope::kLoopback;
  if (b[0] == 169 && b[1] == 254) return addressScope::kLinkLocal;
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168))
    return addressScope::kPrivate;
  return addressScope::kGlobal;
}

addressScope classifyV6(const asio::ip::address_v6& a) {
  if (a.is_v4_mapped()) return classifyV4(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
  if (a.is_unspecified()) return addressScope::kUnspecified;
  if (a.is_loopback()) return addressScope::kLoopback;
  if (a.is_link_local()) return addressScope::kLinkLocal;
  if ((a.to_bytes()[0] & 0xfe) == 0xfc) return addressScope::kUniqueLocal;
  return addressScope::kGlobal;
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

addressScope classifyAddress(const asio::ip::address& address) {
  return address.is_v4() ? classifyV4(address.to_v4()) : classifyV6(address.to_v6());
}

const char* scopeName(addressScope scope) {
  switch (scope) {
    case addressScope::kUnspecified:
      return "unspecified";
    case addressScope::kLoopback:
      return "loopback";
    case addressScope::kLinkLocal:
      return "link-local";
    case addressScope::kPrivate:
      return "private";
    case addressScope::kUniqueLocal:
      return "unique-local";
    case addressScope::kGlobal:
      return "global";
  }
  return "unknown";
}

base::json::OrderedJson ReachStats::ToJson() const {
  base::json::OrderedJson j;
  j["outsideDatagrams"] = OutsideDatagrams;
  j["lastOutsideAt"] = base::FormatRfc3339(LastOutsideAt);
  j["outsideHandshakes"] = OutsideHandshakes;
  return j;
}

bool reachCounter::outside(const asio::ip::udp::endpoint& from) const {
  asio::ip::address address = from.address();
  if (!aliases_.empty()) {
    if (auto it = aliases_.find(address); it != aliases_.end()) address = it->second;
  }
  return classifyAddress(address) == addressScope::kGlobal;
}

void reachCounter::Datagram(const asio::ip::udp::endpoint& from) {
  if (!outside(from)) return;
  datagrams_.fetch_add(1, std::memory_order_relaxed);
  lastAtNanos_.store(nowNanos(), std::memory_order_relaxed);
}

void reachCounter::Handshake(const asio::ip::udp::endpoint& from) {
  if (outside(from)) handshakes_.fetch_add(1, std::memory_order_relaxed);
}

ReachStats reachCounter::Snapshot() const {
  ReachStats s;
  s.OutsideDatagrams = datagrams_.load(std::memory_order_relaxed);
  s.OutsideHandshakes = handshakes_.load(std::memory_order_relaxed);
  if (std::int64_t at = lastAtNanos_.load(std::memory_order_relaxed); at != 0) {
    s.LastOutsideAt =
        base::Time(std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(at)));
  }
  return s;
}

base::Result<std::map<asio::ip::address, asio::ip::address>> parseAddressAliases(
    const std::vector<std::string>& aliases) {
  std::map<asio::ip::address, asio::ip::address> out;
  for (const auto& pair : aliases) {
    auto eq = pair.find('=');
    asio::error_code ec1, ec2;
    asio::ip::address from, to;
    if (eq != std::string::npos) {
      from = asio::ip::make_address(pair.substr(0, eq), ec1);
      to = asio::ip::make_address(pair.substr(eq + 1), ec2);
    }
    if (eq == std::string::npos || ec1 || ec2)
      return base::Error("address alias " + pair + ": want peer=address, both numeric");
    out[from] = to;
  }
  return out;
}

}  // namespace hysrv
