#pragma once

// The dashboard's transport: its listening socket on one TCP address and the
// server's threads that answer on it.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace desktop {

class Dashboard;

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
