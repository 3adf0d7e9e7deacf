#pragma once

#include <gnutls/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/local_http_server.h"

namespace updater::testing {

// Lets a test hold a server's answer at a numbered step until it says go.
class Gate {
 public:
  // Waits until step `n` is released; false when the test never did.
  bool Wait(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_ > n; });
  }
  void Release(int upTo) {
    {
      std::lock_guard lock(mu_);
      if (upTo + 1 > released_) released_ = upTo + 1;
    }
    cv_.notify_all();
  }
  void ReleaseAll() { Release(1 << 20); }
  // Only between uses, when nobody waits.
  void Reset() {
    std::lock_guard lock(mu_);
    released_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
};

inline std::string Sha256Hex(const std::string& data) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The update server on loopback: the manifests of one application (the one
// for this build's platform, which a test sets, and the Windows one, which
// only counts who asks), and whatever installer routes a test adds before
// Start().
class FakeUpdateServer {
 public:
  static constexpr const char* kWindowsManifestPath = "/apps/vandro-server/latest.json";
#ifdef _WIN32
  static constexpr const char* kManifestPath = kWindowsManifestPath;
#else
  static constexpr const char* kManifestPath = "/apps/vandro-server/linux/latest.json";
  static constexpr const char* kWindowsManifest =
      R"({"version":"9.9.9","notes":"","size":4,"url":"https://dl.example/setup.exe",)"
      R"("sha256":"00"})";
#endif

  FakeUpdateServer() {
#ifndef _WIN32
    server_.server().Get(kWindowsManifestPath,
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(mu_);
                           ++windowsManifestHits_;
                           res.set_content(kWindowsManifest, "application/json");
                         });
#endif
    server_.server().Get(kManifestPath,
                         [this](const httplib::Request& req, httplib::Response& res) {
                           int request = 0;
                           Gate* hold = nullptr;
                           {
                             std::lock_guard lock(mu_);
                             request = manifestHits_++;
                             hold = manifestHold_;
                             userAgent_ = req.get_header_value("User-Agent");
                             res.status = manifestStatus_;
                             res.set_content(manifest_, "application/json");
                           }
                           // Counted before holding, so a test sees the request on the wire.
                           if (hold != nullptr) hold->Wait(request);
                         });
  }
  ~FakeUpdateServer() {
    server_.Stop();
  }

  void SetManifest(int status, std::string body) {
    std::lock_guard lock(mu_);
    manifestStatus_ = status;
    manifest_ = std::move(body);
  }
  // Holds the answer to manifest request n (from 0) until the gate releases
  // step n. The gate must outlive the server.
  void HoldManifestAnswers(Gate* gate) {
    std::lock_guard lock(mu_);
    manifestHold_ = gate;
  }
  int manifestHits() {
    std::lock_guard lock(mu_);
    return manifestHits_;
  }
  int windowsManifestHits() {
    std::lock_guard lock(mu_);
    return windowsManifestHits_;
  }
  std::string userAgent() {
    std::lock_guard lock(mu_);
    return userAgent_;
  }

  // Add further routes through http() before starting.
  httplib::Server& http() {
    return server_.server();
  }
  void Start() {
    server_.Start();
  }
  std::string origin() const {
    return server_.origin();
  }
  std::string manifestURL() const {
    return origin() + kManifestPath;
  }
  void Stop() {
    server_.Stop();
  }

 private:
  testsupport::LocalHttpServer server_;
  std::mutex mu_;
  int manifestStatus_ = 404;
  std::string manifest_;
  int manifestHits_ = 0;
  Gate* manifestHold_ = nullptr;
  int windowsManifestHits_ = 0;
  std::string userAgent_;
};

}  // namespace updater::testing
