#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/endpoints.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "ddns/detect.h"
#include "ddns/record_updater.h"

namespace ddns {

// What the dashboard shows about the AAAA record.
struct State {
  std::string CurrentIP;                    // last detected address, "" before the first detection
  std::string PublishedIP;                  // address the record was last confirmed or set to
  base::Time LastCheck = base::kZeroTime;   // start of the last update
  base::Time LastUpdate = base::kZeroTime;  // start of the last update that changed the record
  std::string LastErr;                      // "" after a successful update
  std::string FQDN;

  // {"currentIP", "publishedIP", "lastCheck", "lastUpdate", "lastErr" (left
  // out when empty), "fqdn"}.
  base::json::OrderedJson ToJson() const;
};

// Which record to keep up to date, with whose token, how often.
struct Config {
  std::string Zone;
  std::string Subdomain;  // as typed; "" and "@" are the zone's apex
  std::string DNSPodToken;
  std::chrono::steady_clock::duration Interval = std::chrono::seconds(60);
};

// Where detection and the record client go. Production values by default.
struct ManagerOptions {
  dnspod::Options dnspod;
  DetectOptions detect;
  // How often a forced update that waits for the task's update looks at its
  // own context.
  std::chrono::steady_clock::duration waitPoll = std::chrono::milliseconds(20);
};

// Options pointing the manager at the given outside addresses.
ManagerOptions ManagerOptionsFor(const base::Endpoints& endpoints);

// Keeps the host name's AAAA record on the machine's public IPv6 address.
// Thread-safe. The owner joins the thread running Run before destroying it.
class Manager {
 public:
  Manager(std::string zone, std::string sub, std::string token,
          std::chrono::steady_clock::duration interval = std::chrono::seconds(60),
          ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Updates at once and then once per interval until the context ends or
  // Stop is called.
  void Run(const base::Context& ctx);

  // One update now, after any update already under way has finished.
  base::Status ForceUpdate(const base::Context& ctx);

  ddns::State State() const;

  // Ends Run (also a Run that starts later); calling it again is harmless.
  void Stop();

 private:
  base::Status ExclusiveTick(const base::Context& ctx);
  base::Status Tick(const base::Context& ctx);
  void SetErr(const std::string& text, base::Time at);

  const std::string zone_;
  const std::string sub_;
  const RecordUpdater records_;
  const std::chrono::steady_clock::duration interval_;
  const DetectOptions detect_;
  const std::chrono::steady_clock::duration waitPoll_;

  mutable std::shared_mutex mu_;  // guards state_
  ddns::State state_;

  // Set for a whole update, so that a forced update and the task's update
  // never interleave their DNSPod calls. A flag rather than a timed mutex:
  // the waiter must also watch its context.
  std::mutex updateMu_;
  std::condition_variable updateDone_;
  bool updating_ = false;

  std::mutex runMu_;  // guards runs_ and the order of Stop against Run
  base::OneShot stop_;
  std::vector<base::Context> runs_;
};

std::unique_ptr<Manager> NewManager(
    std::string zone, std::string sub, std::string token,
    std::chrono::steady_clock::duration interval = std::chrono::seconds(60),
    ManagerOptions options = {});
std::unique_ptr<Manager> NewManager(const Config& cfg, ManagerOptions options = {});

}  // namespace ddns
