#pragma once

// The gate every relayed TCP dial and UDP datagram passes: the target
// policy, kept up to date with this machine's addresses, the dashboard's
// port guard, and the record of what was refused.

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hy2/hy2.h"
#include "hysrv/addr.h"
#include "hysrv/target_policy.h"

namespace hysrv {

// Why a target is refused: the dashboard's guard, or the policy's kind.
struct Refusal {
  bool protectedService = false;
  TargetKind kind = TargetKind::kReachable;
};

// What the refused client reads, and what the log says of it.
std::string RefusalMessage(const std::string& target, const Refusal& why);

// Every address of this machine's interfaces; none when they cannot be
// listed (the loopback block is refused by the policy regardless).
std::vector<asio::ip::address> SystemAddresses();

class TargetGuard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    ProtectedTargets protect;
    TargetPolicyOptions policy;
    // This machine's addresses, asked again once the last answer is older
    // than ownAddressesMaxAge: addresses come and go (IPv6 privacy
    // addresses, a new DHCP lease).
    std::function<std::vector<asio::ip::address>()> ownAddresses = SystemAddresses;
    Clock::duration ownAddressesMaxAge = std::chrono::seconds(10);
    // Log lines. A client that keeps asking for one refused target is
    // logged once per logInterval.
    std::function<void(const std::string&)> onEvent;
    Clock::duration logInterval = std::chrono::minutes(1);
    // Called with the client's id for every refused dial and datagram.
    std::function<void(const std::string& id)> countRefused;
    std::function<Clock::time_point()> now = Clock::now;
  };

  explicit TargetGuard(Options options);

  // Why `address`:`port` is out of reach; none when clients may reach it.
  std::optional<Refusal> Check(const asio::ip::address& address, std::uint16_t port);

  // Records that `client` was refused `target` (as the client wrote it).
  void Record(const hy2::OutboundClient& client, const std::string& target, const Refusal& why);

 private:
  const TargetPolicy& Policy();            // under mu_
  bool ShouldLog(const std::string& key);  // under mu_

  Options options_;
  std::mutex mu_;
  std::optional<TargetPolicy> policy_;
  Clock::time_point policyMade_{};
  std::map<std::string, Clock::time_point> lastLogged_;
};

}  // namespace hysrv
