#include "desktop/firewall_watch.h"

#include <charconv>
#include <cstdio>

#include "base/files.h"
#include "base/product.h"
#include "desktop/executable_dir.h"

namespace desktop {

FirewallWatch::FirewallWatch(std::unique_ptr<dashutil::FirewallApi> api, std::string program,
                             std::function<base::Result<int>(std::uint16_t)> elevate)
    : api_(std::move(api)), program_(std::move(program)), elevate_(std::move(elevate)) {}

void FirewallWatch::Refresh(std::uint16_t port) {
  auto verdict = dashutil::EvaluateFirewall(*api_, program_, port);
  std::lock_guard lock(mu_);
  checkedPort_ = port;
  verdict_ = verdict;
}

base::json::OrderedJson FirewallWatch::State(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  auto verdict = checkedPort_ == port ? verdict_ : dashutil::FirewallVerdict::kUnknown;
  return {{"state", dashutil::VerdictName(verdict)}, {"canAllow", true}};
}

base::Status FirewallWatch::Allow(std::uint16_t port) {
  auto status = elevate_(port);
  if (!status.ok()) return status.error().Wrap("firewall: ");
  Refresh(port);
  if (*status != 0)
    return base::Error("firewall: the elevated step failed with status " + std::to_string(*status));
  return base::Ok();
}

std::optional<std::uint16_t> AllowFirewallRequest(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != kAllowFirewallFlag) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), port);
  if (ec != std::errc() || end != args[1].data() + args[1].size() || port == 0 || port > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

int RunAllowFirewallStep(std::uint16_t port) {
  auto api = dashutil::NewSystemFirewall();
  auto dir = executableDir();
  if (!api || !dir.ok()) return 2;
  auto allowed = dashutil::AllowThroughFirewall(*api, base::JoinPath(*dir, base::kImageName), port);
  if (!allowed.ok()) {
    std::fprintf(stderr, "%s\n", allowed.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace desktop
