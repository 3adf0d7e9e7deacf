#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "acme/client.h"

// Answers dns-01 challenges with TXT records published through the DNSPod
// API.
namespace acme {

struct DnspodConfig {
  std::string loginToken;  // "ID,Token", sent as the API's login_token
  std::string apiBase;     // e.g. "https://dnsapi.cn", no trailing slash
  std::string caFile;      // extra trusted CAs (tests)
  int ttl = 600;
  std::chrono::milliseconds propagationTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds pollingInterval{std::chrono::seconds(2)};
  std::chrono::milliseconds httpTimeout{std::chrono::seconds(30)};
};

class DnspodProvider : public Dns01Provider {
 public:
  static base::Result<std::shared_ptr<DnspodProvider>> New(DnspodConfig config);

  base::Status Present(const base::Context& ctx, const std::string& domain, const std::string& fqdn,
                       const std::string& value) override;
  base::Status CleanUp(const base::Context& ctx, const std::string& domain, const std::string& fqdn,
                       const std::string& value) override;
  std::chrono::milliseconds PropagationTimeout() const override {
    return config_.propagationTimeout;
  }
  std::chrono::milliseconds PollingInterval() const override { return config_.pollingInterval; }

 private:
  struct Zone {
    std::string id, name;
  };
  explicit DnspodProvider(DnspodConfig config) : config_(std::move(config)) {}

  // The account's domain that holds `fqdn`: the longest one it ends in.
  base::Result<Zone> FindZone(const base::Context& ctx, const std::string& fqdn);
  base::Result<base::json::Json> Call(const base::Context& ctx, const std::string& action,
                                      std::vector<std::pair<std::string, std::string>> fields);

  DnspodConfig config_;
};

// `text` with the token, and its secret half on its own, blotted out: API
// answers and errors may echo what was sent.
std::string RedactToken(std::string text, const std::string& token);

}  // namespace acme
