/*
 * Decides, for each resolved target, whether a proxy client may reach it, and logs refusals with
 * repeats held back. Check tests the dashboard's port guard first, then, unless every target is
 * allowed, asks a TargetPolicy that is rebuilt under mu_ whenever its copy of this machine's
 * addresses has aged past ownAddressesMaxAge. Record counts every refusal but logs each pair of
 * client id and target at most once per logInterval, in a record map of bounded size.
 */
#include "hysrv/target_guard.h"

#include "netif/interfaces.h"

namespace hysrv {
namespace {

// Log records kept to hold back repeats; a client cycling through endless
// targets must not grow them without end.
constexpr std::size_t kMaxLogRecords = 4096;

}  // namespace

std::string RefusalMessage(const std::string& target, const Refusal& why) {
  if (why.protectedService) return ProtectedRefusal(target);
  return "target " + target + " is refused: " + std::string(TargetKindText(why.kind)) +
         " cannot be reached through the proxy";
}

std::vector<asio::ip::address> SystemAddresses() {
  std::vector<asio::ip::address> out;
  auto listed = netif::ListInterfaceAddresses();
  if (!listed.ok()) return out;
  for (const auto& entry : *listed) out.push_back(entry.address);
  return out;
}

TargetGuard::TargetGuard(Options options) : options_(std::move(options)) {}

const TargetPolicy& TargetGuard::Policy() {
  const auto now = options_.now();
  // Built on first use and again once it is ownAddressesMaxAge old; with the default 10 seconds, a
  // check 12 seconds after the last build lists the addresses again.
  if (!policy_ || now - policyMade_ >= options_.ownAddressesMaxAge) {
    std::vector<asio::ip::address> own;
    if (options_.ownAddresses) own = options_.ownAddresses();
    policy_.emplace(options_.policy, std::move(own));
    policyMade_ = now;
  }
  return *policy_;
}

std::optional<Refusal> TargetGuard::Check(const asio::ip::address& address, std::uint16_t port) {
  // Protected services are refused even when allowAll is set; the kind given is loopback, though
  // RefusalMessage uses the protected wording for any protected refusal.
  if (options_.protect.Blocks(address, port)) return Refusal{true, TargetKind::kLoopback};
  if (options_.policy.allowAll) return std::nullopt;
  std::lock_guard lock(mu_);
  const TargetKind kind = Policy().Judge(address);
  if (kind == TargetKind::kReachable) return std::nullopt;
  return Refusal{false, kind};
}

void TargetGuard::Record(const hy2::OutboundClient& client, const std::string& target,
                         const Refusal& why) {
  if (options_.countRefused) options_.countRefused(client.id);
  if (!options_.onEvent) return;
  {
    std::lock_guard lock(mu_);
    // The lock covers only the record map; onEvent runs after it is released.
    if (!ShouldLog(client.id + " " + target)) return;
  }
  options_.onEvent("refused: " + client.address + " id=" + client.id + ": " +
                   RefusalMessage(target, why));
}

bool TargetGuard::ShouldLog(const std::string& key) {
  const auto now = options_.now();
  auto [it, added] = lastLogged_.try_emplace(key, now);
  if (!added) {
    if (now - it->second < options_.logInterval) return false;
    it->second = now;
    return true;
  }
  // A new key can push the map past its limit: records older than logInterval are swept first, and
  // only if all are still recent is the map emptied down to the new key.
  if (lastLogged_.size() > kMaxLogRecords) {
    for (auto i = lastLogged_.begin(); i != lastLogged_.end();) {
      i = now - i->second >= options_.logInterval ? lastLogged_.erase(i) : std::next(i);
    }
    // Every record still recent: a flood of distinct targets. Forgetting
    // them costs at most a repeated line each.
    if (lastLogged_.size() > kMaxLogRecords) {
      lastLogged_.clear();
      lastLogged_.emplace(key, now);
    }
  }
  return true;
}

}  // namespace hysrv
