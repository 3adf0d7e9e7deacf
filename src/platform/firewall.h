#pragma once

// Whether the system firewall lets clients reach the proxy's UDP port, and
// the one rule the program adds for itself. The decisions are portable; the
// Windows Firewall itself is behind FirewallApi (firewall_win.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/product.h"

namespace platform {

// Profile bits as the Windows Firewall numbers them.
inline constexpr long kProfileDomain = 1;
inline constexpr long kProfilePrivate = 2;
inline constexpr long kProfilePublic = 4;
inline constexpr long kProfileAll = 0x7fffffff;

inline constexpr int kProtocolUdp = 17;
inline constexpr int kProtocolAny = 256;

struct FirewallRule {
  std::string name;
  std::string application;  // full path; empty = any program
  int protocol = kProtocolAny;
  std::string localPorts;  // "36712", "1000-2000,3000", "*" or empty = any
  bool inbound = true;
  bool enabled = true;
  bool allow = true;
  long profiles = kProfileAll;
};

class FirewallApi {
 public:
  virtual ~FirewallApi() = default;
  // Profiles in effect now (bits above).
  virtual base::Result<long> ActiveProfiles() = 0;
  // Whether the firewall is on for this one profile bit.
  virtual base::Result<bool> EnabledFor(long profile) = 0;
  virtual base::Result<std::vector<FirewallRule>> Rules() = 0;
  virtual base::Status AddRule(const FirewallRule& rule) = 0;
  // Every rule with this name; none is not an error.
  virtual base::Status RemoveRules(const std::string& name) = 0;
};

// The Windows Firewall through its COM API; null on other systems.
std::unique_ptr<FirewallApi> NewSystemFirewall();

// The name of the rule the program adds (and the uninstaller removes).
inline constexpr const char* kFirewallRuleName = base::kFirewallRuleName;

enum class FirewallVerdict { kAllowed, kBlocked, kUnknown };
const char* VerdictName(FirewallVerdict verdict);

// True when the port list ("*", "", "80,1000-2000") takes `port`.
bool PortListCovers(const std::string& list, std::uint16_t port);

// Whether inbound UDP to `port` for `program` passes on every active
// profile: the firewall is off there, or an enabled allow rule matches and
// no enabled block rule does (a block rule wins, as in Windows).
FirewallVerdict EvaluateFirewall(FirewallApi& api, const std::string& program, std::uint16_t port);

// Replaces the program's own rule with one for `port`, so the rule follows
// the listen port when the setting changes. Needs administrator rights.
base::Status AllowThroughFirewall(FirewallApi& api, const std::string& program, std::uint16_t port);

// The outcome of an administrator step from its exit status: an error
// unless it ran and ended with 0.
base::Status ElevatedStepOutcome(const base::Result<int>& exitStatus);

// Takes the program's own rule out. Changing rules needs administrator
// rights: when the firewall refuses, `elevate` (if given) runs the same step
// as administrator, where Windows asks the user first, and returns its exit
// status. Without a rule the firewall has nothing to refuse, so nobody is
// asked.
base::Status RemoveFromFirewall(FirewallApi& api,
                                const std::function<base::Result<int>()>& elevate);

}  // namespace platform

namespace platform {

// Runs this program again with administrator rights (Windows asks the user)
// and waits for it; returns its exit status. Unavailable elsewhere.
base::Result<int> RunElevated(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
