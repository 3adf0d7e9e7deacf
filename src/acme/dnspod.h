#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/client.h"
#include "dnspod/client.h"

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
  // Removes the record by the id that its creation answered; without one
  // (the answer never arrived) by looking for its name and value.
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
  struct Published {
    std::string fqdn, value, zoneId, recordId;
  };
  explicit DnspodProvider(DnspodConfig config);

  // The account's domain that holds `fqdn`: the longest one it ends in.
  base::Result<Zone> FindZone(const base::Context& ctx, const std::string& fqdn);
  base::Status RemoveRecord(const base::Context& ctx, const std::string& zoneId,
                            const std::string& recordId);
  base::Status RemoveByNameAndValue(const base::Context& ctx, const std::string& fqdn,
                                    const std::string& value);
  // The body of a successful call; errors carry "dnspod <action>: ".
  base::Result<std::string> Call(const base::Context& ctx, const std::string& action,
                                 dnspod::Form form);
  template <typename Answer>
  base::Result<Answer> Decoded(const std::string& action, const std::string& body,
                               base::Result<Answer> (*decode)(std::string_view));
  base::Error Refused(const std::string& action, const dnspod::Status& status) const;

  DnspodConfig config_;
  dnspod::Client api_;
  std::mutex mu_;
  std::vector<Published> published_;  // records created and not yet removed
};

}  // namespace acme
