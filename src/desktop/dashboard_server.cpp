#include "desktop/dashboard_server.h"

#include <httplib.h>

#ifndef _WIN32
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

#include "base/detached_thread.h"
#include "base/strings.h"
#include "desktop/dashboard.h"
#include "platform/listener_socket.h"

namespace desktop {
namespace {

struct HostPort {
  std::string host;
  int port = -1;
};

base::Result<HostPort> splitHostPort(const std::string& addr) {
  auto parts = base::SplitHostPort(addr);
  if (!parts.ok()) return parts.error();
  HostPort hp;
  hp.host = parts->host;
  auto port = base::ParsePort(parts->port, base::PortZero::kAllowedSigned);
  if (!port) return base::Error("address " + addr + ": invalid port");
  hp.port = *port;
  if (hp.host.empty()) hp.host = "0.0.0.0";
  return hp;
}

// cpp-httplib reports a failed bind without its cause; binding once more by
// hand, with the listener's options, recovers the operating system's reason
// for the operator.
std::string bindFailure(const HostPort& hp) {
#ifdef _WIN32
  return "bind: the address is not available (in use or not local)";
#else
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(hp.port);
  if (int rc = getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::string("lookup ") + hp.host + ": " + gai_strerror(rc);
  }
  std::string op = "bind", reason = "cannot bind";
  int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) {
    op = "socket";
    reason = std::strerror(errno);
  } else {
    platform::SetListenerOptions(fd);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      reason = std::strerror(errno);
    } else if (listen(fd, 1) != 0) {
      op = "listen";
      reason = std::strerror(errno);
    }
    close(fd);
  }
  freeaddrinfo(found);
  // Error texts are lower case here: "address already in use".
  return op + ": " + base::LowerFirst(reason);
#endif
}

}  // namespace

DashboardServer::DashboardServer(const Dashboard& dashboard, std::string addr, Timeouts timeouts)
    : addr_(std::move(addr)), server_(std::make_shared<httplib::Server>()) {
  dashboard.Handler(*server_);
  server_->set_read_timeout(timeouts.read);
  server_->set_write_timeout(timeouts.write);
  server_->set_socket_options([](socket_t sock) {
    platform::SetListenerOptions(static_cast<platform::NativeSocket>(sock));
  });
  // Small answers on a request/response rhythm: without this, Nagle's
  // algorithm meets the peer's delayed ACK and every answer waits ~40 ms.
  server_->set_tcp_nodelay(true);
  // The server gives each connection a worker for as long as it is kept
  // alive, and every open page keeps several; a small pool makes new
  // connections wait for an idle one to time out. Idle workers cost no CPU.
  server_->new_task_queue = [] { return new httplib::ThreadPool(256); };
  // A page polls several times a second; reconnecting every fifth request
  // (the library's default) only adds churn.
  server_->set_keep_alive_max_count(1000);
  // Long enough for a page's 1.5 s polls to reuse their connections, short
  // enough that a shutdown, which cannot interrupt an idle kept-alive
  // connection here, is not held up for long.
  server_->set_keep_alive_timeout(2);
}

DashboardServer::~DashboardServer() {
  if (listener_.joinable()) Shutdown(std::chrono::seconds(5));
}

base::Status DashboardServer::Listen() {
  auto hp = splitHostPort(addr_);
  if (!hp.ok()) return base::Error("listen tcp " + addr_ + ": " + hp.error().message());
  if (hp->port == 0) {
    port_ = server_->bind_to_any_port(hp->host);
  } else {
    port_ = server_->bind_to_port(hp->host, hp->port) ? hp->port : -1;
  }
  if (port_ <= 0) return base::Error("listen tcp " + addr_ + ": " + bindFailure(*hp));
  listener_ = std::thread([server = server_] { server->listen_after_bind(); });
  // A stop() that came before the accept loop runs would be lost.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return base::Ok();
}

bool DashboardServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  if (!listener_.joinable()) return true;
  server_->stop();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  base::StartDetachedThread([listener = std::move(listener_), done]() mutable {
    listener.join();
    done->set_value();
  });
  return finished.wait_for(deadline) == std::future_status::ready;
}

}  // namespace desktop
