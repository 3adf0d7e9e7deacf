#pragma once

// The proxy server: one hy2 server with this program's hooks, outbound and
// counters, served by the thread that calls Run.

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/tls_certificate.h"
#include "clientstats/store.h"
#include "hy2/hy2.h"
#include "hysrv/reach.h"
#include "hysrv/stats.h"
#include "hysrv/target_policy.h"

namespace hysrv {

struct Config {
  // UDP "host:port"; "[::]:port" or ":port" listens on every address.
  std::string listenAddr;
  std::string password;
  hy2::CertificateCallback getCertificate;
  std::vector<std::shared_ptr<const base::TlsCertificate>> certificates;
  std::string masqUrl;
  // Connect and disconnect lines; called from the server's thread.
  std::function<void(const std::string&)> onEvent;
  // Full path of stats.json; empty keeps no lifetime totals.
  std::string statsPath;
  std::shared_ptr<clientstats::Store> clientStats;
  // "host:port" of local services (the dashboard) that proxy clients must
  // not reach: targets on a loopback or unspecified address with one of
  // these ports are refused.
  std::vector<std::string> protectedAddrs;
  // Which targets clients may reach besides the internet (the owner's
  // network, and for tests and benchmarks loopback or everything).
  TargetPolicyOptions targets;
  // "peer=address": a peer judged as another address when telling outside
  // clients from local ones. Only whole-program tests set it, to make a
  // loopback client look like one from outside.
  std::vector<std::string> reachAliases;

  std::chrono::milliseconds saveInterval = std::chrono::seconds(30);
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(10);
};

class Server;

base::Result<std::unique_ptr<Server>> New(Config cfg);

class Server {
 public:
  // Closes, and waits for a running Run to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Close; returns the error that ended serving.
  base::Status Run();
  // Saves the totals, stops the save loop and the server. Does not wait for
  // Run. Always succeeds; safe to call again.
  base::Status Close();
  // Writes the lifetime totals now; serving goes on. Nothing after Close,
  // which writes them once more.
  void SaveStats();

  hysrv::Stats Stats() const;
  // Datagrams and handshakes from outside the local network so far.
  ReachStats Reach() const;
  // What became of relayed UDP datagrams, for benchmarks; zeros once
  // closed. Not shown to users.
  hy2::DatagramCounters DatagramCounters() const;

  // Waits until Run has returned; false when the time ran out first (or Run
  // was never called).
  bool WaitStopped(std::chrono::milliseconds timeout) const { return stopped_.WaitFor(timeout); }

  // Set when stats.json exists but could not be read. Lifetime totals are
  // then not saved by this instance, so the file keeps what it had.
  std::optional<base::Error> StatsLoadError() const { return keeper_->LoadError(); }

  // The bound UDP address, "host:port" (useful with port 0).
  std::string ListenAddress() const { return listenAddress_; }

 private:
  friend base::Result<std::unique_ptr<Server>> New(Config cfg);
  Server() = default;

  Config cfg_;
  std::shared_ptr<LiveStats> stats_;
  std::shared_ptr<ReachCounter> reach_;
  // One thread runs it (Run's): completions and posts made on that thread
  // then skip the scheduler's lock and the system call that wakes a
  // waiting thread, once per relayed burst otherwise. Other threads may
  // still post (Close, the lookup thread).
  asio::io_context io_{1};
  std::unique_ptr<hy2::Server> hy_;
  std::string listenAddress_;
  std::unique_ptr<StatsKeeper> keeper_;

  base::OneShot stopped_;
  std::mutex runMu_;
  std::atomic<bool> runStarted_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace hysrv
