#pragma once

// The targets proxy clients may reach: the internet; never this machine;
// the owner's own network only when the owner allows it. Checked on the
// addresses a target resolves to, so a public name that points at
// 192.168.1.1 is refused as that address.

#include <asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hysrv {

// An address block, "prefix/length". IPv4 blocks are kept in their
// IPv4-mapped IPv6 form, so one comparison serves both families.
struct AddressBlock {
  asio::ip::address_v6::bytes_type prefix{};
  int length = 0;  // bits of `prefix` that count, 0 to 128

  static base::Result<AddressBlock> Parse(std::string_view text);
  bool Contains(const asio::ip::address& address) const;
};

// Why a target is out of reach, or kReachable.
enum class TargetKind {
  kReachable,
  kOwnAddress,   // an address of one of this machine's interfaces
  kLoopback,     // 127.0.0.0/8, ::1
  kUnspecified,  // 0.0.0.0/8, ::
  kPrivate,      // RFC 1918, fc00::/7
  kSharedNat,    // 100.64.0.0/10, the provider's side of carrier-grade NAT
  kLinkLocal,    // 169.254.0.0/16, fe80::/10
  kMulticast,    // 224.0.0.0/4, ff00::/8
  kBroadcast,    // 255.255.255.255
  kNotGlobal,    // another special-purpose block that is not globally reachable
};

// The kind of `address` by the registries of special-purpose blocks alone.
// IPv4-mapped and IPv4-compatible addresses, and the well-known NAT64
// prefix, are judged by the IPv4 address they carry.
TargetKind ClassifyTarget(const asio::ip::address& address);

// Words for the log and for the client that was refused.
std::string_view TargetKindText(TargetKind kind);

struct TargetPolicyOptions {
  // The setting "允许访问局域网": private, shared-NAT and link-local targets
  // too. Loopback and the machine's own addresses stay refused.
  bool allowLan = false;
  // Tests only (the endpoints file's "allowLoopbackTargets"): loopback
  // targets too, so whole-program tests can relay to local echo servers.
  bool allowLoopback = false;
  // Benchmarks only (hysrv-run --allow-private-targets): no policy.
  bool allowAll = false;
  // Tests only: blocks that count as public, so a "public" echo target can
  // live in a network namespace without borrowing anyone's real address.
  std::vector<AddressBlock> publicBlocks;
};

class TargetPolicy {
 public:
  // `ownAddresses`: every address of this machine's interfaces.
  TargetPolicy(TargetPolicyOptions options, std::vector<asio::ip::address> ownAddresses);

  // kReachable when clients may reach `address`, otherwise why not.
  TargetKind Judge(const asio::ip::address& address) const;

  // Of a name's answers, those clients may reach, in their order: a name
  // with public and private answers is dialled on its public ones only.
  template <class Endpoint>
  std::vector<Endpoint> Reachable(const std::vector<Endpoint>& answers) const {
    std::vector<Endpoint> out;
    for (const auto& e : answers)
      if (Judge(e.address()) == TargetKind::kReachable) out.push_back(e);
    return out;
  }

 private:
  TargetPolicyOptions options_;
  std::vector<asio::ip::address_v6> own_;  // IPv4 ones mapped
};

}  // namespace hysrv
