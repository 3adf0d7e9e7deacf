#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

// A cpp-httplib server on a loopback address and a free port, serving on its
// own thread until destroyed. Register handlers on server() before Start().
class LocalHttpServer {
 public:
  explicit LocalHttpServer(std::string host = "127.0.0.1")
      : host_(std::move(host)), server_(std::make_unique<httplib::Server>()) {}
  ~LocalHttpServer() { Stop(); }

  httplib::Server& server() { return *server_; }

  void Start() {
    if (!server_->is_valid()) return;  // unusable certificate: requests fail to connect
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) return;  // nothing to serve; requests will fail to connect
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // This cpp-httplib has no wait_until_ready; a stop() that came before the
    // accept loop is running would be lost and the join would hang.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", "http://[::1]:PORT", or https:// for TLS.
  std::string origin() const {
    bool v6 = host_.find(':') != std::string::npos;
    return std::string(tls_ ? "https://" : "http://") + (v6 ? "[" + host_ + "]" : host_) + ":" +
           std::to_string(port_);
  }

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // Serves HTTPS with a PEM certificate chain and its key. (The Windows build's
  // cpp-httplib has no TLS; its HTTPS tests bring their own server.)
  LocalHttpServer(std::string host, const std::string& certFile, const std::string& keyFile)
      : host_(std::move(host)),
        tls_(true),
        server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {}
#endif

 private:
  std::string host_;
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testsupport
