/*
 * Classifies target addresses by the registries of special-purpose blocks and applies the owner's
 * policy on top. Every address is first brought to one IPv6 form, so plain IPv4, IPv4-mapped,
 * IPv4-compatible and NAT64 targets all meet the same table of IPv4-mapped prefixes. The table is
 * parsed once on first use and scanned in order, the first matching block deciding.
 * TargetPolicy::Judge then adds the rules the registries cannot know: loopback allowance, this
 * machine's own addresses, test-only public blocks and the LAN setting.
 */
#include "hysrv/target_policy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace hysrv {
namespace {

using Bytes = asio::ip::address_v6::bytes_type;

// ::ffff:a.b.c.d, the form in which IPv4 blocks and targets are compared.
asio::ip::address_v6 Mapped(const asio::ip::address_v4& v4) {
  return asio::ip::make_address_v6(asio::ip::v4_mapped, v4);
}

asio::ip::address_v4 LastFourBytes(const Bytes& b) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

// True when b opens with the bytes of head followed by `zeros` zero bytes; head 00 64 ff 9b with 8
// zeros checks the first twelve bytes.
bool StartsWith(const Bytes& b, std::initializer_list<std::uint8_t> head, std::size_t zeros) {
  std::size_t i = 0;
  for (auto byte : head)
    if (b[i++] != byte) return false;
  for (std::size_t k = 0; k < zeros; ++k)
    if (b[i++] != 0) return false;
  return true;
}

// One IPv6 form for every target: IPv4 addresses, and IPv6 addresses that
// only carry an IPv4 one, become IPv4-mapped, and the scope is dropped.
asio::ip::address_v6 Normalize(const asio::ip::address& address) {
  if (address.is_v4()) return Mapped(address.to_v4());
  const Bytes b = address.to_v6().to_bytes();
  // ::/96 but not :: and ::1, which are themselves.
  const bool compatible =
      StartsWith(b, {}, 12) && !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1);
  const bool nat64 = StartsWith(b, {0x00, 0x64, 0xff, 0x9b}, 8);  // 64:ff9b::/96
  if (compatible || nat64) return Mapped(LastFourBytes(b));
  // Rebuilding from the bytes leaves the scope id behind, so a scoped fe80::1 compares equal to
  // fe80::1 in the own-address list.
  return asio::ip::address_v6(b);
}

struct Block {
  AddressBlock block;
  TargetKind kind;
};

// The registries of special-purpose addresses (IANA, IPv4 and IPv6), the
// blocks that are not globally reachable. First match wins: the globally
// reachable exceptions inside larger blocks come first.
const std::vector<Block>& SpecialBlocks() {
  static const std::vector<Block> blocks = [] {
    const std::pair<const char*, TargetKind> table[] = {
        {"192.0.0.9/32", TargetKind::kReachable},   // Port Control Protocol anycast
        {"192.0.0.10/32", TargetKind::kReachable},  // TURN anycast
        {"2001:1::1/128", TargetKind::kReachable},
        {"2001:1::2/128", TargetKind::kReachable},
        {"2001:1::3/128", TargetKind::kReachable},
        {"2001:3::/32", TargetKind::kReachable},      // AMT
        {"2001:4:112::/48", TargetKind::kReachable},  // AS112
        {"2001:20::/28", TargetKind::kReachable},     // ORCHIDv2
        {"2001:30::/28", TargetKind::kReachable},     // DRIP
        {"2001::/32", TargetKind::kReachable},        // Teredo: reaches the internet
        {"0.0.0.0/8", TargetKind::kUnspecified},
        {"10.0.0.0/8", TargetKind::kPrivate},
        {"100.64.0.0/10", TargetKind::kSharedNat},
        {"127.0.0.0/8", TargetKind::kLoopback},
        {"169.254.0.0/16", TargetKind::kLinkLocal},
        {"172.16.0.0/12", TargetKind::kPrivate},
        {"192.0.0.0/24", TargetKind::kNotGlobal},
        {"192.0.2.0/24", TargetKind::kNotGlobal},
        {"192.168.0.0/16", TargetKind::kPrivate},
        {"198.18.0.0/15", TargetKind::kNotGlobal},
        {"198.51.100.0/24", TargetKind::kNotGlobal},
        {"203.0.113.0/24", TargetKind::kNotGlobal},
        {"224.0.0.0/4", TargetKind::kMulticast},
        {"255.255.255.255/32", TargetKind::kBroadcast},
        {"240.0.0.0/4", TargetKind::kNotGlobal},
        {"::/128", TargetKind::kUnspecified},
        {"::1/128", TargetKind::kLoopback},
        {"64:ff9b:1::/48", TargetKind::kNotGlobal},
        {"100::/64", TargetKind::kNotGlobal},
        {"2001::/23", TargetKind::kNotGlobal},
        {"2001:db8::/32", TargetKind::kNotGlobal},
        {"3fff::/20", TargetKind::kNotGlobal},
        {"5f00::/16", TargetKind::kNotGlobal},
        {"fc00::/7", TargetKind::kPrivate},
        // Site-local, deprecated but still routed inside some networks.
        {"fec0::/10", TargetKind::kPrivate},
        {"fe80::/10", TargetKind::kLinkLocal},
        {"ff00::/8", TargetKind::kMulticast},
    };
    std::vector<Block> out;
    // Each entry is dereferenced without a check, so every entry added to the table must be a
    // valid block.
    for (const auto& [text, kind] : table) out.push_back({*AddressBlock::Parse(text), kind});
    return out;
  }();
  return blocks;
}

// A linear scan over the table; an address in no block is reachable.
TargetKind ClassifyNormalized(const asio::ip::address_v6& address) {
  for (const auto& b : SpecialBlocks())
    if (b.block.Contains(asio::ip::address(address))) return b.kind;
  return TargetKind::kReachable;
}

// The kinds the LAN setting opens; loopback, unspecified, multicast, broadcast and not-global
// blocks stay refused.
bool LanKind(TargetKind kind) {
  return kind == TargetKind::kPrivate || kind == TargetKind::kSharedNat ||
         kind == TargetKind::kLinkLocal;
}

}  // namespace

base::Result<AddressBlock> AddressBlock::Parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos)
    return base::Error("address block without /length: " + std::string(text));
  asio::error_code ec;
  const auto address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return base::Error("not an address block: " + std::string(text));
  int length = -1;
  const auto lengthText = text.substr(slash + 1);
  const auto [end, err] =
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  const int maxLength = address.is_v4() ? 32 : 128;
  // The whole text after the slash must be digits within range, so "/", "/8x" and, for IPv4, "/33"
  // are all rejected.
  if (err != std::errc() || end != lengthText.data() + lengthText.size() || length < 0 ||
      length > maxLength)
    return base::Error("not an address block: " + std::string(text));
  AddressBlock block;
  block.prefix = (address.is_v4() ? Mapped(address.to_v4()) : address.to_v6()).to_bytes();
  block.length = address.is_v4() ? length + 96 : length;
  return block;
}

bool AddressBlock::Contains(const asio::ip::address& address) const {
  const Bytes b = (address.is_v4() ? Mapped(address.to_v4()) : address.to_v6()).to_bytes();
  const int whole = length / 8;
  if (std::memcmp(b.data(), prefix.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (b[whole] & mask) == (prefix[whole] & mask);
}

TargetKind ClassifyTarget(const asio::ip::address& address) {
  return ClassifyNormalized(Normalize(address));
}

std::string_view TargetKindText(TargetKind kind) {
  switch (kind) {
    case TargetKind::kReachable:
      return "reachable";
    case TargetKind::kOwnAddress:
      return "an address of this machine";
    case TargetKind::kLoopback:
      return "this machine's loopback";
    case TargetKind::kUnspecified:
      return "an unspecified address";
    case TargetKind::kPrivate:
      return "a private network";
    case TargetKind::kSharedNat:
      return "a carrier-grade NAT network";
    case TargetKind::kLinkLocal:
      return "a link-local address";
    case TargetKind::kMulticast:
      return "a multicast address";
    case TargetKind::kBroadcast:
      return "the broadcast address";
    case TargetKind::kNotGlobal:
      return "a special-purpose block that is not globally reachable";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

TargetPolicy::TargetPolicy(TargetPolicyOptions options, std::vector<asio::ip::address> ownAddresses)
    : options_(std::move(options)) {
  // Own addresses are normalized like targets, so an IPv4 own address also matches a target
  // written in its mapped or NAT64 form.
  for (const auto& a : ownAddresses) own_.push_back(Normalize(a));
}

TargetKind TargetPolicy::Judge(const asio::ip::address& address) const {
  if (options_.allowAll) return TargetKind::kReachable;
  const asio::ip::address_v6 target = Normalize(address);
  const TargetKind kind = ClassifyNormalized(target);
  // Before the machine's own addresses, which include the loopback ones.
  if (kind == TargetKind::kLoopback) return options_.allowLoopback ? TargetKind::kReachable : kind;
  // Checked before the LAN rule, so a private address of this machine stays refused even with
  // allowLan set.
  if (std::find(own_.begin(), own_.end(), target) != own_.end()) return TargetKind::kOwnAddress;
  // Test public blocks come after the loopback and own-address checks but before the LAN rule, so
  // they open a private block without the LAN setting.
  for (const auto& b : options_.publicBlocks)
    if (b.Contains(asio::ip::address(target))) return TargetKind::kReachable;
  if (options_.allowLan && LanKind(kind)) return TargetKind::kReachable;
  return kind;
}

}  // namespace hysrv
