#pragma once

// Keeps an inbound IPv6 pinhole open on the LAN's Internet gateway for as
// long as the proxy runs: many home routers drop unsolicited inbound IPv6,
// and clients then only ever see a time-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace upnp {

// One router's IPv6 firewall control, as the keeper needs it. Calls block
// for at most a few seconds each.
class Gateway {
 public:
  virtual ~Gateway() = default;
  // Finds the router; returns a short description of it (its address).
  virtual base::Result<std::string> Find() = 0;
  // Opens inbound UDP from anywhere to address:port; returns the router's
  // id of the pinhole.
  virtual base::Result<std::string> AddPinhole(const std::string& address, std::uint16_t port,
                                               std::chrono::seconds lease) = 0;
  virtual base::Status UpdatePinhole(const std::string& id, std::chrono::seconds lease) = 0;
  virtual base::Status DeletePinhole(const std::string& id) = 0;
};

// rootDescUrl empty: SSDP discovery on the LAN; otherwise that device
// description is used as is (tests point it at a fake router).
std::unique_ptr<Gateway> NewMiniupnpcGateway(std::string rootDescUrl);

struct State {
  // "searching", "absent" (no router answered), "open", "refused",
  // "closed" (the run ended).
  std::string Phase = "searching";
  std::string Router;  // what Find returned, once found
  std::string Address;
  std::uint16_t Port = 0;
  base::Time OpenUntil = base::kZeroTime;
  std::string Detail;  // the router's or the network's error text

  base::json::OrderedJson ToJson() const;
};

struct KeeperOptions {
  // Routers may cut a pinhole at its lease's end, so it is renewed well
  // before; a lease the router keeps after we crash ends on its own.
  std::chrono::seconds lease = std::chrono::hours(1);
  std::chrono::milliseconds renewBefore = std::chrono::minutes(10);
  // After no router or a refusal, the next attempt.
  std::chrono::milliseconds retryInterval = std::chrono::minutes(10);
  // While the public address is not known yet.
  std::chrono::milliseconds addressPoll = std::chrono::seconds(2);
};

class Keeper {
 public:
  // `address` gives this machine's published IPv6 address, empty while
  // unknown; the pinhole follows it.
  Keeper(std::unique_ptr<Gateway> gateway, std::uint16_t port, std::function<std::string()> address,
         std::function<void(const std::string&)> onEvent, KeeperOptions options = {});

  // Until ctx ends; an open pinhole is deleted before it returns.
  void Run(const base::Context& ctx);
  State Snapshot() const;

 private:
  // Opens (or re-opens) the pinhole and keeps it until ctx ends, the address
  // changes or the router stops renewing it.
  void keepOpen(const base::Context& ctx, const std::string& address);
  std::string waitForAddress(const base::Context& ctx);
  void set(const std::function<void(State&)>& change);
  void log(const std::string& line) const;

  const std::unique_ptr<Gateway> gateway_;
  const std::uint16_t port_;
  const std::function<std::string()> address_;
  const std::function<void(const std::string&)> onEvent_;
  const KeeperOptions options_;

  mutable std::mutex mu_;
  State state_;
};

}  // namespace upnp
