#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/firewall.h"

namespace desktop {

// The system firewall's verdict on the listen port, for the reachability
// card, and the step that allows it. Reading every rule is slow, so the
// verdict is read when the program comes up, at each start, after the step
// and when the port setting changes, never per state poll.
class FirewallWatch : public std::enable_shared_from_this<FirewallWatch> {
 public:
  // `elevate` runs the allow step for a port with administrator rights
  // and returns its exit status.
  FirewallWatch(std::unique_ptr<platform::FirewallApi> api, std::string program,
                std::function<base::Result<int>(std::uint16_t port)> elevate);

  void Refresh(std::uint16_t port);
  // Refresh off the caller's thread: the card has the verdict before the
  // first start without holding up the program's own start-up.
  void RefreshInBackground(std::uint16_t port);
  // Unknown until a reading for the port has finished.
  platform::FirewallVerdict Verdict(std::uint16_t port) const;
  base::Status Allow(std::uint16_t port);

  // The listen port setting changed to `port`. The program's own rule, when
  // there is one for another port, moves to this one (the allow step again,
  // so Windows asks the user); then the verdict is read for it. Runs in the
  // background and acts for the latest port only; `log` hears what was done.
  void FollowPort(std::uint16_t port, std::function<void(const std::string&)> log);

 private:
  void follow(std::uint16_t port, const std::function<void(const std::string&)>& log);

  const std::unique_ptr<platform::FirewallApi> api_;
  const std::string program_;
  const std::function<base::Result<int>(std::uint16_t)> elevate_;
  // One change of the rules at a time: a click on the page and a port
  // change must not race each other's prompts.
  std::mutex stepMu_;
  mutable std::mutex mu_;
  struct Reading {
    std::uint64_t started = 0;  // the order in which readings began
    platform::FirewallVerdict verdict = platform::FirewallVerdict::kUnknown;
  };
  std::uint64_t readingsStarted_ = 0;
  // Per port, so a reading for a port no longer set cannot hide the current
  // port's verdict; only ports the settings have named are ever here.
  std::map<std::uint16_t, Reading> readings_;
  std::uint16_t followPort_ = 0;
  bool following_ = false;
};

// The flag of the elevated step: "--allow-firewall PORT".
inline constexpr const char* kAllowFirewallFlag = "--allow-firewall";
// The port when `args` ask for the elevated step.
std::optional<std::uint16_t> AllowFirewallRequest(const std::vector<std::string>& args);
// The step itself, run as administrator; the process's exit status.
int RunAllowFirewallStep(std::uint16_t port);

// The uninstaller's step: "--remove-firewall" takes the program's rule out,
// asking for administrator rights when that needs them; the copy started
// with those rights gets "--no-elevation" as well and never asks again.
inline constexpr const char* kRemoveFirewallFlag = "--remove-firewall";
inline constexpr const char* kNoElevationFlag = "--no-elevation";
struct RemoveFirewall {
  bool mayElevate = true;
};
std::optional<RemoveFirewall> RemoveFirewallRequest(const std::vector<std::string>& args);
int RunRemoveFirewallStep(const RemoveFirewall& request);

}  // namespace desktop
