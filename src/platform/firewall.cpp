/*
 * Judges whether the firewall admits inbound UDP to the program's port, and manages the program's
 * own named rule, all through the FirewallApi interface. EvaluateFirewall reads the active
 * profiles and loads the rule list at most once. It tests each rule with matches, which relies on
 * sameProgram and PortListCovers. AllowThroughFirewall and RemoveFromFirewall replace or delete
 * the named rule, and ElevatedStepOutcome turns an elevated run's exit status into a status.
 */
#include "platform/firewall.h"

#include <optional>

#include "base/strings.h"

namespace platform {
namespace {

bool parsePort(std::string_view text, unsigned& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Blanks at both ends are dropped first; on a failed parse `out` keeps its value and false is
  // returned.
  auto value = base::ParseDecimal(text);
  if (value) out = *value;
  return value.has_value();
}

bool sameProgram(const std::string& a, const std::string& b) {
  // Windows paths compare without regard to case or slash direction.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '/' ? '\\' : a[i];
    char y = b[i] == '/' ? '\\' : b[i];
    // ASCII letters fold to lower case by adding 32, so "C:/App/X.EXE" equals "c:\app\x.exe";
    // other bytes must be equal.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool matches(const FirewallRule& r, const std::string& program, std::uint16_t port, long profile) {
  return r.enabled && r.inbound && (r.profiles & profile) != 0 &&
         (r.protocol == kProtocolUdp || r.protocol == kProtocolAny) &&
         (r.application.empty() || sameProgram(r.application, program)) &&
         PortListCovers(r.localPorts, port);
}

}  // namespace

const char* VerdictName(FirewallVerdict verdict) {
  switch (verdict) {
    case FirewallVerdict::kAllowed:
      return "allowed";
    case FirewallVerdict::kBlocked:
      return "blocked";
    case FirewallVerdict::kUnknown:
      return "unknown";
  }
  return "unknown";
}

bool PortListCovers(const std::string& list, std::uint16_t port) {
  if (list.empty()) return true;
  std::string_view rest = list;
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item == "*") return true;
    // Items are comma separated, blanks before an item are ignored, and an item that does not
    // parse is skipped. For "80, 1000-2000" and port 1500, "80" fails, then 1000 <= 1500 <= 2000
    // covers it.
    auto dash = item.find('-');
    unsigned lo = 0, hi = 0;
    if (dash == std::string_view::npos) {
      if (parsePort(item, lo) && lo == port) return true;
    } else if (parsePort(item.substr(0, dash), lo) && parsePort(item.substr(dash + 1), hi) &&
               lo <= port && port <= hi) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

FirewallVerdict EvaluateFirewall(FirewallApi& api, const std::string& program, std::uint16_t port) {
  auto active = api.ActiveProfiles();
  if (!active.ok()) return FirewallVerdict::kUnknown;
  std::optional<std::vector<FirewallRule>> rules;
  // Every profile that is active and has the firewall on must admit the port on its own; any one
  // that does not makes the verdict blocked.
  for (long profile : {kProfileDomain, kProfilePrivate, kProfilePublic}) {
    if ((*active & profile) == 0) continue;
    auto on = api.EnabledFor(profile);
    if (!on.ok()) return FirewallVerdict::kUnknown;
    if (!*on) continue;
    // The rule list is read only when a profile needs it, and only once; with the firewall off on
    // every active profile it is never read.
    if (!rules) {
      auto read = api.Rules();
      if (!read.ok()) return FirewallVerdict::kUnknown;
      rules = std::move(*read);
    }
    bool allowed = false;
    for (const auto& r : *rules) {
      if (!matches(r, program, port, profile)) continue;
      if (!r.allow) return FirewallVerdict::kBlocked;
      allowed = true;
    }
    if (!allowed) return FirewallVerdict::kBlocked;
  }
  return FirewallVerdict::kAllowed;
}

base::Status AllowThroughFirewall(FirewallApi& api, const std::string& program,
                                  std::uint16_t port) {
  // Removing first leaves just one rule of this name, on the new port. The added rule keeps
  // FirewallRule's defaults: inbound, enabled, allow, all profiles.
  if (auto removed = api.RemoveRules(kFirewallRuleName); !removed.ok())
    return removed.error().Wrap("remove firewall rule: ");
  FirewallRule rule;
  rule.name = kFirewallRuleName;
  rule.application = program;
  rule.protocol = kProtocolUdp;
  rule.localPorts = std::to_string(port);
  if (auto added = api.AddRule(rule); !added.ok()) return added.error().Wrap("add firewall rule: ");
  return base::Ok();
}

base::Status ElevatedStepOutcome(const base::Result<int>& exitStatus) {
  if (!exitStatus.ok()) return exitStatus.error();
  if (*exitStatus != 0)
    return base::Error("the elevated step failed with status " + std::to_string(*exitStatus));
  return base::Ok();
}

base::Status RemoveFromFirewall(FirewallApi& api,
                                const std::function<base::Result<int>()>& elevate) {
  auto removed = api.RemoveRules(kFirewallRuleName);
  // Success here includes the case with no rule, so the user is asked for rights only when the
  // removal itself failed.
  if (removed.ok()) return base::Ok();
  if (!elevate) return removed.error().Wrap("remove firewall rule: ");
  auto outcome = ElevatedStepOutcome(elevate());
  if (!outcome.ok()) return outcome.error().Wrap("remove firewall rule: ");
  return base::Ok();
}

}  // namespace platform
