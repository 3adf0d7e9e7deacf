/*
 * Keeps the gateway pinhole alive: Run repeats Find, waitForAddress and keepOpen until ctx ends,
 * while keepOpen adds the pinhole, renews it every lease minus renewBefore, and deletes it when
 * ctx ends or the address changes. Every step records its phase in state_ through set, under mu_,
 * which Snapshot copies out. Each step also reports a line through onEvent_ with the "upnp: "
 * prefix.
 */
#include "upnp/keeper.h"

#include <utility>

namespace upnp {
namespace {

std::string target(const std::string& address, std::uint16_t port) {
  // Brackets the IPv6 address as in a URL authority, giving for example "[<address>]:4433/udp".
  return "[" + address + "]:" + std::to_string(port) + "/udp";
}

}  // namespace

base::json::OrderedJson State::ToJson() const {
  base::json::OrderedJson j;
  j["phase"] = Phase;
  j["router"] = Router;
  j["address"] = Address;
  j["port"] = Port;
  j["openUntil"] = base::FormatRfc3339(OpenUntil);
  j["detail"] = Detail;
  return j;
}

Keeper::Keeper(std::unique_ptr<Gateway> gateway, std::uint16_t port,
               std::function<std::string()> address,
               std::function<void(const std::string&)> onEvent, KeeperOptions options)
    : gateway_(std::move(gateway)),
      port_(port),
      address_(std::move(address)),
      onEvent_(std::move(onEvent)),
      options_(options) {
  state_.Port = port;
}

State Keeper::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Keeper::set(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
}

void Keeper::log(const std::string& line) const {
  if (onEvent_) onEvent_("upnp: " + line);
}

std::string Keeper::waitForAddress(const base::Context& ctx) {
  while (!ctx.Done()) {
    std::string address = address_ ? address_() : std::string();
    if (!address.empty()) return address;
    // The sleep's result is not needed here, because the loop test sees the cancellation; empty is
    // returned only once ctx is done.
    ctx.Sleep(options_.addressPoll);
  }
  return {};
}

void Keeper::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    set([](State& s) {
      s.Phase = "searching";
      s.Detail.clear();
    });
    auto router = gateway_->Find();
    if (!router.ok()) {
      log("no router with IPv6 firewall control: " + router.error().message());
      set([&](State& s) {
        s.Phase = "absent";
        s.Router.clear();
        s.Detail = router.error().message();
      });
      // Waits retryInterval before searching again; a cancelled ctx cuts the wait short and ends
      // the loop.
      ctx.Sleep(options_.retryInterval);
      continue;
    }
    log("router found: " + *router);
    set([&](State& s) { s.Router = *router; });
    std::string address = waitForAddress(ctx);
    // Empty only when ctx ended while waiting, so the run ends.
    if (address.empty()) break;
    keepOpen(ctx, address);
  }
  set([](State& s) {
    s.Phase = "closed";
    s.OpenUntil = base::kZeroTime;
  });
}

void Keeper::keepOpen(const base::Context& ctx, const std::string& address) {
  const std::string where = target(address, port_);
  auto id = gateway_->AddPinhole(address, port_, options_.lease);
  if (!id.ok()) {
    log("router refused the pinhole for " + where + ": " + id.error().message());
    set([&](State& s) {
      s.Phase = "refused";
      s.Address = address;
      s.OpenUntil = base::kZeroTime;
      s.Detail = id.error().message();
    });
    ctx.Sleep(options_.retryInterval);
    return;
  }
  auto opened = [&] {
    base::Time until = base::Now() + options_.lease;
    set([&](State& s) {
      s.Phase = "open";
      s.Address = address;
      s.OpenUntil = until;
      s.Detail.clear();
    });
    return base::FormatRfc3339(until);
  };
  log("pinhole open for " + where + " until " + opened());

  // With the defaults, a 1 hour lease minus 10 minutes gives a renewal every 50 minutes. A
  // renewBefore at or above the lease would give zero or less, so 100 ms is the floor.
  const auto renewEvery = std::max<std::chrono::milliseconds>(options_.lease - options_.renewBefore,
                                                              std::chrono::milliseconds(100));
  while (true) {
    if (!ctx.Sleep(renewEvery)) break;  // the run ended
    // An address that went empty does not count as a change; only a different non-empty one moves
    // the pinhole, after the delete below.
    if (address_ && address_() != address && !address_().empty()) {
      log("address changed; moving the pinhole");
      break;
    }
    // Returns without deleting, treating the id as gone; Run then finds the router again and adds
    // a new pinhole.
    if (auto renewed = gateway_->UpdatePinhole(*id, options_.lease); !renewed.ok()) {
      log("router refused to renew the pinhole for " + where + ": " + renewed.error().message());
      // A pinhole the router forgot (a reboot, say) is opened anew.
      return;
    }
    log("pinhole renewed until " + opened());
  }
  if (auto deleted = gateway_->DeletePinhole(*id); deleted.ok()) {
    log("pinhole closed for " + where);
  } else {
    log("could not close the pinhole for " + where + ": " + deleted.error().message());
  }
}

}  // namespace upnp
