/*
 * Sorts peer addresses into scopes and counts datagrams and handshakes from global ones. An alias,
 * when one matches, replaces the peer address before classifying. The three counters are separate
 * relaxed atomics, so a Snapshot may mix values from slightly different moments.
 * ParseAddressAliases builds the alias map from text.
 */
#include "hysrv/reach.h"

#include <chrono>

namespace hysrv {
namespace {

AddressScope ClassifyV4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified()) return AddressScope::kUnspecified;
  if (b[0] == 127) return AddressScope::kLoopback;
  if (b[0] == 169 && b[1] == 254) return AddressScope::kLinkLocal;
  // (b[1] & 0xf0) == 16 takes 172.16 through 172.31: 172.31 passes, 172.32 does not.
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168))
    return AddressScope::kPrivate;
  // Anything unmatched, multicast and other reserved ranges included, counts as global.
  return AddressScope::kGlobal;
}

AddressScope ClassifyV6(const asio::ip::address_v6& a) {
  if (a.is_v4_mapped()) return ClassifyV4(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
  if (a.is_unspecified()) return AddressScope::kUnspecified;
  if (a.is_loopback()) return AddressScope::kLoopback;
  if (a.is_link_local()) return AddressScope::kLinkLocal;
  // Masking the low bit covers both fc and fd first bytes, the fc00::/7 range.
  if ((a.to_bytes()[0] & 0xfe) == 0xfc) return AddressScope::kUniqueLocal;
  return AddressScope::kGlobal;
}

// System clock so the value can become a calendar time; 0 is kept to mean no datagram yet.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AddressScope ClassifyAddress(const asio::ip::address& address) {
  return address.is_v4() ? ClassifyV4(address.to_v4()) : ClassifyV6(address.to_v6());
}

const char* ScopeName(AddressScope scope) {
  switch (scope) {
    case AddressScope::kUnspecified:
      return "unspecified";
    case AddressScope::kLoopback:
      return "loopback";
    case AddressScope::kLinkLocal:
      return "link-local";
    case AddressScope::kPrivate:
      return "private";
    case AddressScope::kUniqueLocal:
      return "unique-local";
    case AddressScope::kGlobal:
      return "global";
  }
  // Only for a value outside the enum's cases.
  return "unknown";
}

base::json::OrderedJson ReachStats::ToJson() const {
  base::json::OrderedJson j;
  j["outsideDatagrams"] = outsideDatagrams;
  j["lastOutsideAt"] = base::FormatRfc3339(lastOutsideAt);
  j["outsideHandshakes"] = outsideHandshakes;
  return j;
}

bool ReachCounter::Outside(const asio::ip::udp::endpoint& from) const {
  asio::ip::address address = from.address();
  if (!aliases_.empty()) {
    // One step only: the aliased address is not looked up again.
    if (auto it = aliases_.find(address); it != aliases_.end()) address = it->second;
  }
  return ClassifyAddress(address) == AddressScope::kGlobal;
}

void ReachCounter::Datagram(const asio::ip::udp::endpoint& from) {
  if (!Outside(from)) return;
  datagrams_.fetch_add(1, std::memory_order_relaxed);
  // Count and time are stored apart, so a reader may see one update without the other.
  lastAtNanos_.store(NowNanos(), std::memory_order_relaxed);
}

void ReachCounter::Handshake(const asio::ip::udp::endpoint& from) {
  if (Outside(from)) handshakes_.fetch_add(1, std::memory_order_relaxed);
}

ReachStats ReachCounter::Snapshot() const {
  ReachStats s;
  s.outsideDatagrams = datagrams_.load(std::memory_order_relaxed);
  s.outsideHandshakes = handshakes_.load(std::memory_order_relaxed);
  // Zero leaves lastOutsideAt at kZeroTime.
  if (std::int64_t at = lastAtNanos_.load(std::memory_order_relaxed); at != 0) {
    s.lastOutsideAt =
        base::Time(std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(at)));
  }
  return s;
}

base::Result<std::map<asio::ip::address, asio::ip::address>> ParseAddressAliases(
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
    // Fails on a missing '=' or a non-numeric side, e.g. "::1=host"; an empty list gives an empty
    // map.
    if (eq == std::string::npos || ec1 || ec2)
      return base::Error("address alias " + pair + ": want peer=address, both numeric");
    // A repeated peer keeps its last pair.
    out[from] = to;
  }
  return out;
}

}  // namespace hysrv
