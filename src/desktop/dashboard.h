#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/signal.h"
#include "desktop/app.h"
#include "desktop/logbuf.h"

namespace desktop {

struct DashboardOptions {
  // Lets the quit answer reach the page before the shutdown begins.
  std::chrono::steady_clock::duration quitDelay = std::chrono::milliseconds(200);
  // Lets the installer's launch settle before the controller is stopped.
  std::chrono::steady_clock::duration applyStopDelay = std::chrono::milliseconds(800);
  std::chrono::steady_clock::duration ddnsTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration checkTimeout = std::chrono::seconds(15);
  std::size_t maxBodyBytes = 1 << 20;
};

// The loopback control API and the embedded page. It keeps no state of its
// own; the controller, the log ring and the quit signal are shared.
class Dashboard {
 public:
  Dashboard(std::shared_ptr<App> app, std::shared_ptr<LogBuf> logs,
            std::shared_ptr<base::OneShot> quit, DashboardOptions options = {});

  // Installs the whole request handling on `server`: the identity header on
  // every answer, the loopback and same-origin guards, the API routes and
  // the embedded files.
  void Handler(httplib::Server& server) const;

 private:
  void route(const httplib::Request& req, httplib::Response& res) const;
  void handleState(const httplib::Request& req, httplib::Response& res) const;
  void handleConfig(const httplib::Request& req, httplib::Response& res) const;
  void handleStart(const httplib::Request& req, httplib::Response& res) const;
  void handleStop(const httplib::Request& req, httplib::Response& res) const;
  void handleDDNSNow(const httplib::Request& req, httplib::Response& res) const;
  void handleCertReissue(const httplib::Request& req, httplib::Response& res) const;
  void handleFirewallAllow(const httplib::Request& req, httplib::Response& res) const;
  void handleLogs(const httplib::Request& req, httplib::Response& res) const;
  void handleQuit(const httplib::Request& req, httplib::Response& res) const;
  void handleUpdaterCheck(const httplib::Request& req, httplib::Response& res) const;
  void handleUpdaterSkip(const httplib::Request& req, httplib::Response& res) const;
  void handleUpdaterApply(const httplib::Request& req, httplib::Response& res) const;
  void handleClientSessions(const httplib::Request& req, httplib::Response& res) const;
  void handleClientAggregates(const httplib::Request& req, httplib::Response& res) const;
  void handleShare(const httplib::Request& req, httplib::Response& res) const;
  void handleStatic(const httplib::Request& req, httplib::Response& res) const;

  std::shared_ptr<App> app_;
  std::shared_ptr<LogBuf> logs_;
  std::shared_ptr<base::OneShot> quit_;
  DashboardOptions options_;
};

// The request guards, exposed for their tests.
bool IsLoopbackPeer(const std::string& remoteAddr);
bool IsLoopbackHost(const std::string& host);

// The Content-Security-Policy of every answer: nothing may frame the
// dashboard, and the page may run only its own inline script and style
// (named by their SHA-256 in `page`), show images from itself or data:
// addresses and talk only to its own origin.
std::string ContentSecurityPolicy(std::string_view page);

// The masked stand-in for a stored secret in answers.
inline constexpr const char* kSecretMask = "•••••";

// Serves a dashboard on one TCP address until shut down.
class DashboardServer {
 public:
  struct Timeouts {
    std::chrono::seconds read{10};
    std::chrono::seconds write{30};
  };

  DashboardServer(const Dashboard& dashboard, std::string addr, Timeouts timeouts);
  DashboardServer(const Dashboard& dashboard, std::string addr)
      : DashboardServer(dashboard, std::move(addr), Timeouts{}) {}
  ~DashboardServer();

  // Binds the address and starts accepting on a task of its own. The error
  // reads like "listen tcp 127.0.0.1:8088: bind: address already in use".
  base::Status Listen();
  // The port actually bound (useful with port 0).
  int port() const { return port_; }

  // Stops accepting and waits up to `deadline` for requests in progress.
  // Returns false when they did not finish in time.
  bool Shutdown(std::chrono::steady_clock::duration deadline);

 private:
  std::string addr_;
  // Kept alive past a timed-out shutdown: its worker threads may still use it.
  std::shared_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
};

}  // namespace desktop
