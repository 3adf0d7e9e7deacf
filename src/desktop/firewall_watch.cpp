/*
 * Tracks the firewall's verdict for each listen port and runs the steps that change the program's
 * rule. It serves both the running program and the short administrator processes that main starts
 * for those steps. Readings get a number under mu_ but are evaluated outside it, so a slow read
 * blocks nobody, and only a reading newer than the stored one may replace it. Allow and follow
 * both hold stepMu_, so a dashboard click and a port change never run the elevated step at the
 * same time, and each reads the verdict again afterwards. FollowPort keeps at most one background
 * thread busy, and that thread loops until the port it just handled is still the latest.
 */
#include "desktop/firewall_watch.h"

#include <cstdio>

#include "base/detached_thread.h"
#include "base/strings.h"
#include "desktop/production.h"
#include "platform/executable_dir.h"

namespace desktop {
namespace {

// The firewall and the program's own path, as both steps need them.
base::Result<std::pair<FirewallAccess, std::string>> stepFirewall() {
  // Each failure stops the setup with its own error. A system without a changeable firewall is an
  // error here too, since both steps need one.
  auto endpoints = ProgramEndpoints();
  if (!endpoints.ok()) return endpoints.error();
  auto self = platform::executablePath();
  if (!self.ok()) return self.error();
  FirewallAccess access = ProgramFirewall(*endpoints, *self);
  if (!access.api) return base::Error("no firewall this program can change on this system");
  return std::make_pair(std::move(access), *self);
}

}  // namespace

FirewallWatch::FirewallWatch(std::unique_ptr<platform::FirewallApi> api, std::string program,
                             std::function<base::Result<int>(std::uint16_t)> elevate)
    : api_(std::move(api)), program_(std::move(program)), elevate_(std::move(elevate)) {}

void FirewallWatch::Refresh(std::uint16_t port) {
  std::uint64_t reading = 0;
  {
    std::lock_guard lock(mu_);
    // The number is taken under the lock, but the slow evaluation below runs without it.
    reading = ++readingsStarted_;
  }
  auto verdict = platform::EvaluateFirewall(*api_, program_, port);
  std::lock_guard lock(mu_);
  // Readings overlap (the one at start-up, a port change, the step): one
  // begun earlier describes older rules and must not replace a newer verdict.
  Reading& known = readings_[port];
  // Indexing creates an entry with started = 0, so a port's first reading always lands. If reading
  // 4 lands first and reading 3 finishes after it, 3 > 4 is false and the older verdict is
  // dropped.
  if (reading > known.started) known = {reading, verdict};
}

void FirewallWatch::RefreshInBackground(std::uint16_t port) {
  // The thread holds a shared pointer, so the watcher stays alive until the refresh ends. This
  // needs the watcher to be owned by a shared_ptr already.
  base::StartDetachedThread([self = shared_from_this(), port] { self->Refresh(port); });
}

platform::FirewallVerdict FirewallWatch::Verdict(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  auto found = readings_.find(port);
  return found != readings_.end() ? found->second.verdict : platform::FirewallVerdict::kUnknown;
}

base::Status FirewallWatch::Allow(std::uint16_t port) {
  // Held through the elevated step and the refresh, so a port follow cannot start its own step in
  // between.
  std::lock_guard step(stepMu_);
  auto exitStatus = elevate_(port);
  // A step that ran may have changed the rules even when it failed.
  if (exitStatus.ok()) Refresh(port);
  // The step's exit status is turned into a status: the call fails either when the step could not
  // run or when it ran and reported failure.
  auto outcome = platform::ElevatedStepOutcome(exitStatus);
  if (!outcome.ok()) return outcome.error().Wrap("firewall: ");
  return base::Ok();
}

void FirewallWatch::FollowPort(std::uint16_t port, std::function<void(const std::string&)> log) {
  {
    std::lock_guard lock(mu_);
    // The latest port is always recorded, even when a follow is already running.
    followPort_ = port;
    // The follow under way picks the newer port up when it is done.
    if (following_) return;
    following_ = true;
  }
  base::StartDetachedThread([self = shared_from_this(), log = std::move(log)] {
    for (;;) {
      std::uint16_t port = 0;
      {
        std::lock_guard lock(self->mu_);
        port = self->followPort_;
      }
      self->follow(port, log);
      std::lock_guard lock(self->mu_);
      // If the port was set again while this follow ran, the loop takes the newest value. When 200
      // and then 300 arrive while 100 is handled, only 300 is handled next. Clearing `following_`
      // under the same lock means a later FollowPort starts a new thread.
      if (self->followPort_ == port) {
        self->following_ = false;
        return;
      }
    }
  });
}

void FirewallWatch::follow(std::uint16_t port, const std::function<void(const std::string&)>& log) {
  // Shares the step lock with Allow, so a dashboard click and this move of the rule run one after
  // the other.
  std::lock_guard step(stepMu_);
  bool ours = false, covers = false;
  // If the rules cannot be read, `ours` stays false: no rule is moved, and only the verdict is
  // read.
  if (auto rules = api_->Rules(); rules.ok()) {
    for (const auto& r : *rules) {
      if (r.name != platform::kFirewallRuleName) continue;
      ours = true;
      // Several rules may carry the program's name. The port counts as covered if any one of them
      // covers it.
      covers = covers || platform::PortListCovers(r.localPorts, port);
    }
  }
  // Only an existing rule for other ports is moved. With no rule of the program's own, nothing is
  // added without being asked.
  if (ours && !covers) {
    const std::string to = "UDP port " + std::to_string(port);
    log("firewall: the listen port changed; moving the program's rule to " + to);
    auto outcome = platform::ElevatedStepOutcome(elevate_(port));
    if (!outcome.ok()) {
      log("firewall: the rule still names the old port: " + outcome.error().message());
    } else {
      log("firewall: the program's rule now allows " + to);
    }
  }
  // The verdict is read whether or not a step ran or succeeded.
  Refresh(port);
}

std::optional<std::uint16_t> AllowFirewallRequest(const std::vector<std::string>& args) {
  // Exactly the flag followed by one port. Zero is refused by the port parse.
  if (args.size() != 2 || args[0] != kAllowFirewallFlag) return std::nullopt;
  return base::ParsePort(args[1], base::PortZero::kRefused);
}

int RunAllowFirewallStep(std::uint16_t port) {
  auto firewall = stepFirewall();
  if (!firewall.ok()) {
    std::fprintf(stderr, "%s\n", firewall.error().message().c_str());
    // Status 2 means the firewall could not be reached at all; 1 means the change itself failed; 0
    // means success.
    return 2;
  }
  auto& [access, self] = *firewall;
  auto allowed = platform::AllowThroughFirewall(*access.api, self, port);
  if (!allowed.ok()) {
    std::fprintf(stderr, "%s\n", allowed.error().message().c_str());
    return 1;
  }
  return 0;
}

std::optional<RemoveFirewall> RemoveFirewallRequest(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kRemoveFirewallFlag) return std::nullopt;
  // The flag alone may elevate, and the flag with --no-elevation may not. Any other form is not
  // this step, so main goes on to the normal start.
  if (args.size() == 1) return RemoveFirewall{};
  if (args.size() == 2 && args[1] == kNoElevationFlag) return RemoveFirewall{false};
  return std::nullopt;
}

int RunRemoveFirewallStep(const RemoveFirewall& request) {
  auto firewall = stepFirewall();
  if (!firewall.ok()) {
    std::fprintf(stderr, "%s\n", firewall.error().message().c_str());
    return 2;
  }
  auto& access = firewall->first;
  std::function<base::Result<int>()> elevate;
  if (request.mayElevate) {
    // The elevated copy gets both flags, so its own request parses with mayElevate false. Without
    // elevation, an empty function is passed on. The lambda refers to `access`, which lives until
    // this function returns.
    elevate = [&access] { return access.runAsAdmin({kRemoveFirewallFlag, kNoElevationFlag}); };
  }
  auto removed = platform::RemoveFromFirewall(*access.api, elevate);
  if (!removed.ok()) {
    std::fprintf(stderr, "%s\n", removed.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace desktop
