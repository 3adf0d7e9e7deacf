#pragma once
// Answers the certificate's dns-01 challenges with TXT records published
// through the DNSPod API.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/client.h"
#include "dnspod/records.h"

namespace cert {

struct DnspodConfig {
  std::string loginToken;  // "ID,Token", sent as the API's login_token
  std::string apiBase;     // e.g. "https://dnsapi.cn", no trailing slash
  std::string caFile;      // extra trusted CAs (tests)
  int ttl = 600;
  std::chrono::milliseconds propagationTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds pollingInterval{std::chrono::seconds(2)};
  std::chrono::milliseconds httpTimeout{std::chrono::seconds(30)};
};

class DnspodProvider : public acme::Dns01Provider {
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
  struct Published {
    std::string fqdn, value;
    dnspod::Domain zone;
    std::string recordId;
  };
  explicit DnspodProvider(DnspodConfig config);

  base::Status RemoveByNameAndValue(const base::Context& ctx, const std::string& fqdn,
                                    const std::string& value);

  DnspodConfig config_;
  dnspod::Records records_;
  std::mutex mu_;
  std::vector<Published> published_;  // records created and not yet removed
};

}  // namespace cert
