#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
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
  void handleGetConfig(const httplib::Request& req, httplib::Response& res) const;
  void handlePutConfig(const httplib::Request& req, httplib::Response& res) const;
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

// The "/api/state" record: each service's state in its module's own JSON
// form, under keys in the order older pages and scripts rely on.
base::json::OrderedJson StateJson(const StateSnapshot& snapshot);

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

}  // namespace desktop
