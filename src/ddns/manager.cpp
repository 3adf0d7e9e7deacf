/*
 * Manager keeps the AAAA record on the detected address. Run repeats ExclusiveTick on a ticker,
 * and ForceUpdate calls it directly. ExclusiveTick lets one Tick run at a time, using the
 * updating_ flag and a condition variable. Tick detects the address, records it in state_ under
 * the shared mutex mu_, and calls DNSPod only when the address differs from PublishedIP. Stop,
 * under runMu_, closes stop_ and cancels every registered Run context.
 */
#include "ddns/manager.h"

#include <algorithm>
#include <utility>

#include "base/scope_exit.h"
#include "base/ticker.h"

namespace ddns {

base::json::OrderedJson State::ToJson() const {
  base::json::OrderedJson j;
  j["currentIP"] = CurrentIP;
  j["publishedIP"] = PublishedIP;
  j["lastCheck"] = base::FormatRfc3339(LastCheck);
  j["lastUpdate"] = base::FormatRfc3339(LastUpdate);
  if (!LastErr.empty()) j["lastErr"] = LastErr;
  j["fqdn"] = FQDN;
  return j;
}

// Only the DNSPod base URL, the echo URLs and the CA file change, and both clients get the same CA
// file; every other option keeps its default.
ManagerOptions ManagerOptionsFor(const base::Endpoints& endpoints) {
  ManagerOptions options;
  options.dnspod.baseUrl = endpoints.dnspodAPI;
  options.dnspod.caFile = endpoints.caFile;
  options.detect.echoUrls = endpoints.ipv6Echo;
  options.detect.caFile = endpoints.caFile;
  return options;
}

Manager::Manager(std::string zone, std::string sub, std::string token,
                 std::chrono::steady_clock::duration interval, ManagerOptions options)
    : zone_(std::move(zone)),
      sub_(std::move(sub)),
      records_(std::move(token), std::move(options.dnspod)),
      // A zero or negative period would make Run spin; such a value can only
      // be a caller's mistake, so the usual minute stands in for it.
      interval_(interval > std::chrono::steady_clock::duration::zero() ? interval
                                                                       : std::chrono::seconds(60)),
      detect_(std::move(options.detect)),
      waitPoll_(options.waitPoll) {
  // sub "" or "@" gives the zone itself; any other sub is joined to the zone with a dot.
  state_.FQDN = (sub_.empty() || sub_ == "@") ? zone_ : sub_ + "." + zone_;
}

std::unique_ptr<Manager> NewManager(std::string zone, std::string sub, std::string token,
                                    std::chrono::steady_clock::duration interval,
                                    ManagerOptions options) {
  return std::make_unique<Manager>(std::move(zone), std::move(sub), std::move(token), interval,
                                   std::move(options));
}

std::unique_ptr<Manager> NewManager(const Config& cfg, ManagerOptions options) {
  return NewManager(cfg.Zone, cfg.Subdomain, cfg.DNSPodToken, cfg.Interval, std::move(options));
}

void Manager::Run(const base::Context& ctx) {
  // Stop cancels this derived context, which also cuts short an update that
  // is waiting on the network.
  base::Context runCtx = ctx.WithCancel();
  {
    std::lock_guard lock(runMu_);
    // Checked under runMu_: a Stop that came first makes this Run return at once, and a later Stop
    // finds runCtx in runs_ to cancel.
    if (stop_.IsClosed()) return;
    runs_.push_back(runCtx);
  }
  // An update that outlasted the interval is followed by the next one at
  // once; later ones keep the original rhythm.
  base::Ticker ticker(interval_);
  // A do-while, so the first update runs before any wait.
  do {
    // The update records its own failures in the state.
    (void)ExclusiveTick(runCtx);
  } while (!runCtx.Done() && ticker.Wait(runCtx));
  std::lock_guard lock(runMu_);
  // Drops every registered context that has ended, this run's included once it has.
  runs_.erase(
      std::remove_if(runs_.begin(), runs_.end(), [&](const base::Context& c) { return c.Done(); }),
      runs_.end());
}

void Manager::Stop() {
  std::lock_guard lock(runMu_);
  // Closed before the cancelling, so a Run that takes runMu_ afterwards returns without
  // registering.
  stop_.Close();
  for (const auto& run : runs_) run.Cancel();
  runs_.clear();
}

base::Status Manager::ForceUpdate(const base::Context& ctx) {
  return ExclusiveTick(ctx);
}

base::Status Manager::ExclusiveTick(const base::Context& ctx) {
  {
    std::unique_lock lock(updateMu_);
    while (updating_) {
      if (ctx.Done()) return ctx.Err();
      // The wait lasts at most waitPoll_ per round, so a cancelled ctx is noticed within about
      // that time and returns its error without updating.
      updateDone_.wait_for(lock, waitPoll_);
    }
    updating_ = true;
  }
  // The flag is cleared however Tick returns; notify_all wakes every waiter, and each rechecks the
  // flag.
  base::ScopeExit release([this] {
    {
      std::lock_guard lock(updateMu_);
      updating_ = false;
    }
    updateDone_.notify_all();
  });
  return Tick(ctx);
}

base::Status Manager::Tick(const base::Context& ctx) {
  // Taken before detection, so LastCheck and LastUpdate mark the start of the update.
  const base::Time at = base::Now();
  auto ip = DetectPublicIPv6(ctx, detect_);
  if (!ip.ok()) {
    SetErr(ip.error().message(), at);
    return ip.error();
  }
  const std::string text = FormatIP(*ip);
  {
    std::unique_lock lock(mu_);
    state_.CurrentIP = text;
    state_.LastCheck = at;
    // On the first tick PublishedIP is "", and FormatIP never returns "", so the first successful
    // detection always reaches DNSPod.
    if (text == state_.PublishedIP) {
      state_.LastErr.clear();
      return base::Ok();
    }
  }
  // mu_ is not held across the network call, so State readers are not blocked by it.
  auto changed = records_.UpsertAAAA(ctx, zone_, sub_, text);
  if (!changed.ok()) {
    SetErr(changed.error().message(), at);
    return changed.error();
  }
  std::unique_lock lock(mu_);
  state_.PublishedIP = text;
  state_.LastErr.clear();
  // PublishedIP is set even when nothing was written, because the record already held the value;
  // only an actual write moves LastUpdate.
  if (*changed) state_.LastUpdate = at;
  return base::Ok();
}

void Manager::SetErr(const std::string& text, base::Time at) {
  std::unique_lock lock(mu_);
  // A failure leaves CurrentIP and PublishedIP as they were.
  state_.LastErr = text;
  state_.LastCheck = at;
}

ddns::State Manager::State() const {
  std::shared_lock lock(mu_);
  // Returns a copy taken under the shared lock.
  return state_;
}

}  // namespace ddns
