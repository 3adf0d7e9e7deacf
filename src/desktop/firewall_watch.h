#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "dashutil/firewall.h"

namespace desktop {

// The system firewall's verdict on the listen port, for the reachability
// card, and the step that allows it. Reading every rule is slow, so the
// verdict is read at each start and after the step, never per state poll.
class FirewallWatch {
 public:
  // `elevate` runs the allow step for a port with administrator rights
  // and returns its exit status.
  FirewallWatch(std::unique_ptr<dashutil::FirewallApi> api, std::string program,
                std::function<base::Result<int>(std::uint16_t port)> elevate);

  void Refresh(std::uint16_t port);
  // {"state": "allowed" | "blocked" | "unknown", "canAllow": true}
  base::json::OrderedJson State(std::uint16_t port) const;
  base::Status Allow(std::uint16_t port);

 private:
  const std::unique_ptr<dashutil::FirewallApi> api_;
  const std::string program_;
  const std::function<base::Result<int>(std::uint16_t)> elevate_;
  mutable std::mutex mu_;
  std::optional<std::uint16_t> checkedPort_;
  dashutil::FirewallVerdict verdict_ = dashutil::FirewallVerdict::kUnknown;
};

// The flag of the elevated step: "--allow-firewall PORT".
inline constexpr const char* kAllowFirewallFlag = "--allow-firewall";
// The port when `args` ask for the elevated step.
std::optional<std::uint16_t> AllowFirewallRequest(const std::vector<std::string>& args);
// The step itself, run as administrator; the process's exit status.
int RunAllowFirewallStep(std::uint16_t port);

}  // namespace desktop
