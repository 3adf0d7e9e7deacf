#pragma once

// Tells clients from outside the local network from the rest, and counts
// their datagrams and handshakes for the overview.

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace hysrv {

// Where a peer address sits. Only kGlobal proves that a packet crossed the
// machine's own firewall, the router and the ISP; everything else could
// have come from the same machine or the same LAN.
enum class AddressScope {
  kUnspecified,
  kLoopback,
  kLinkLocal,
  kPrivate,      // RFC 1918
  kUniqueLocal,  // fc00::/7
  kGlobal,
};

// IPv4-mapped IPv6 addresses are judged by the IPv4 address inside.
AddressScope ClassifyAddress(const asio::ip::address& address);
const char* ScopeName(AddressScope scope);

// What the overview shows about clients from outside the local network.
struct ReachStats {
  std::int64_t outsideDatagrams = 0;
  base::Time lastOutsideAt = base::kZeroTime;
  std::int64_t outsideHandshakes = 0;

  base::json::OrderedJson ToJson() const;
};

// Counts datagrams and completed handshakes from global addresses. Called
// for every datagram on the serving thread, so it costs a few compares and,
// for outside packets only, two atomic stores.
class ReachCounter {
 public:
  // `aliases`: peer addresses judged as another address instead. Whole-
  // program tests use it to make a loopback client look like one from
  // outside; the shipped program passes none.
  explicit ReachCounter(std::map<asio::ip::address, asio::ip::address> aliases = {})
      : aliases_(std::move(aliases)) {}

  void Datagram(const asio::ip::udp::endpoint& from);
  void Handshake(const asio::ip::udp::endpoint& from);
  ReachStats Snapshot() const;

 private:
  bool Outside(const asio::ip::udp::endpoint& from) const;

  const std::map<asio::ip::address, asio::ip::address> aliases_;
  std::atomic<std::int64_t> datagrams_{0};
  std::atomic<std::int64_t> lastAtNanos_{0};  // system clock; 0 = none yet
  std::atomic<std::int64_t> handshakes_{0};
};

// Parses "peer=judged-as" pairs of numeric addresses ("::1=2001:db8::7").
base::Result<std::map<asio::ip::address, asio::ip::address>> ParseAddressAliases(
    const std::vector<std::string>& aliases);

}  // namespace hysrv
