#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/local_http_server.h"

namespace ddns::testing {

// A stand-in for an IPv6 "what is my address" service. It answers every GET
// with the configured status and body, and counts the requests it saw.
class EchoServer {
 public:
  explicit EchoServer(const std::string& host = "::1") : http_(host) {
    http_.server().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      std::function<void()> hook;
      int status;
      std::string body;
      {
        std::lock_guard lock(mu_);
        hook = hook_;
        status = status_;
        body = body_;
      }
      if (hook) hook();
      res.status = status;
      res.set_content(body, "text/plain");
    });
    http_.Start();
    if (http_.port() <= 0) ADD_FAILURE() << "cannot listen on " << host << " (no IPv6 loopback?)";
  }

  void Answer(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
  }

  // Runs inside every request before the answer goes out.
  void OnRequest(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  std::string url() const { return http_.origin() + "/"; }
  int hits() const { return hits_; }

 private:
  testsupport::LocalHttpServer http_;
  std::mutex mu_;
  std::string body_ = "2001:db8::1\n";
  int status_ = 200;
  std::function<void()> hook_;
  std::atomic<int> hits_{0};
};

// A URL on [::1] where nothing listens.
inline std::string ClosedUrl() {
  testsupport::LocalHttpServer closed("::1");
  closed.Start();
  std::string url = closed.origin() + "/";
  closed.Stop();
  return url;
}

}  // namespace ddns::testing
