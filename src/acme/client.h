#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acme/crypto.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

// An RFC 8555 client for one job: register an account and obtain a
// certificate for a single DNS name through the dns-01 challenge.
namespace acme {

// The account object as the authority returned it, and its URL (the "kid"
// of every later request).
struct Registration {
  std::string status;
  std::vector<std::string> contact;
  bool termsOfServiceAgreed = false;
  std::string orders;
  bool onlyReturnExisting = false;
  base::json::Json externalAccountBinding;  // null when absent
  std::string uri;
};

// Publishes and removes the TXT record of a dns-01 challenge.
class Dns01Provider {
 public:
  virtual ~Dns01Provider() = default;
  // `fqdn` is "_acme-challenge.<domain>." and `value` the record's content.
  virtual base::Status Present(const base::Context& ctx, const std::string& domain,
                               const std::string& fqdn, const std::string& value) = 0;
  virtual base::Status CleanUp(const base::Context& ctx, const std::string& domain,
                               const std::string& fqdn, const std::string& value) = 0;
  // How long the client waits for the record to show at the zone's name
  // servers, and how often it looks.
  virtual std::chrono::milliseconds PropagationTimeout() const = 0;
  virtual std::chrono::milliseconds PollingInterval() const = 0;
};

struct ClientOptions {
  std::string directoryUrl;
  std::string caFile;                     // extra trusted CAs for the authority's TLS
  std::vector<std::string> dnsResolvers;  // for the propagation check; empty = system's

  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};  // one HTTP exchange
  // From finalizing the order until the certificate is downloaded.
  std::chrono::milliseconds certificateTimeout{std::chrono::seconds(30)};
  // From answering the challenges until every authorization is decided.
  std::chrono::milliseconds validationTimeout{std::chrono::minutes(2)};
  // Polling starts at pollMin and doubles up to pollMax unless the server
  // says Retry-After, which is honoured up to maxRetryAfter.
  std::chrono::milliseconds pollMin{std::chrono::milliseconds(50)};
  std::chrono::milliseconds pollMax{std::chrono::seconds(2)};
  std::chrono::milliseconds maxRetryAfter{std::chrono::seconds(30)};
  int badNonceRetries = 5;
  // Removing the challenge records, also after the run was cancelled. A
  // stopping program waits for this, so it stays well inside the 25 s
  // shutdown watchdog even when the DNS API stops answering.
  std::chrono::milliseconds cleanupTimeout{std::chrono::seconds(10)};
  // Query time-out of one DNS question in the propagation check.
  std::chrono::milliseconds dnsQueryTimeout{std::chrono::seconds(2)};

  std::function<void(const std::string&)> onEvent;  // warnings that do not fail a run
  // Replaces the context's own sleep between polls (tests record the waits).
  std::function<bool(const base::Context&, std::chrono::milliseconds)> sleep;
};

struct Certificate {
  std::string chainPem;  // leaf first, then the issuers
  std::string keyPem;    // "EC PRIVATE KEY", P-256
};

class Client {
 public:
  // Fetches the directory. `accountUrl` is empty for an account that is
  // not registered yet.
  static base::Result<std::unique_ptr<Client>> New(const base::Context& ctx, ClientOptions options,
                                                   std::shared_ptr<const EcKey> accountKey,
                                                   std::string accountUrl);

  base::Status SetDns01Provider(std::shared_ptr<Dns01Provider> provider);

  // Creates the account for the key with the terms agreed; an account that
  // already exists for the key is returned as a success.
  base::Result<Registration> Register(const base::Context& ctx, const std::string& email);

  // One order for `domain`: challenge, finalize with a fresh P-256 key,
  // download the chain.
  base::Result<Certificate> Obtain(const base::Context& ctx, const std::string& domain);

  // The dns-01 TXT value for a challenge token under this account key.
  std::string Dns01Value(const std::string& token) const;

 private:
  struct Directory {
    std::string newNonce, newAccount, newOrder;
  };

  Client(ClientOptions options, std::shared_ptr<const EcKey> key, std::string kid)
      : options_(std::move(options)), key_(std::move(key)), kid_(std::move(kid)) {}

  base::Result<base::http::Response> Get(const base::Context& ctx, const std::string& url,
                                         const std::string& method);
  // A signed POST; `payload` nullopt is POST-as-GET. A badNonce refusal is
  // retried with the nonce the refusal carried.
  base::Result<base::http::Response> Post(const base::Context& ctx, const std::string& url,
                                          const std::optional<std::string>& payload,
                                          bool useJwk = false, const std::string& accept = "");
  base::Result<base::json::Json> PostJson(const base::Context& ctx, const std::string& url,
                                          const std::optional<std::string>& payload);
  base::Result<std::string> TakeNonce(const base::Context& ctx);
  void KeepNonce(const base::http::Response& response);

  // Re-reads `url` until `settled` says the object is final, waiting as the
  // server asks, never past `deadline`.
  base::Result<base::json::Json> PollUntil(
      const base::Context& ctx, const std::string& url, base::Context::Clock::time_point deadline,
      const std::function<bool(const base::json::Json&)>& settled, const std::string& what);

  bool Wait(const base::Context& ctx, std::chrono::milliseconds wait);
  base::Status SolveAuthorizations(const base::Context& ctx, const std::string& domain,
                                   const std::vector<std::string>& authzUrls);
  base::Status WaitForPropagation(const base::Context& ctx, const std::string& fqdn,
                                  const std::string& value);

  ClientOptions options_;
  std::shared_ptr<const EcKey> key_;
  std::string kid_;
  Directory dir_;
  std::shared_ptr<Dns01Provider> dns01_;

  std::mutex nonceMu_;
  std::vector<std::string> nonces_;
  std::optional<std::chrono::milliseconds> lastRetryAfter_;
};

// "Retry-After" as a delay: delta-seconds or an HTTP date; nullopt when
// absent or unreadable.
std::optional<std::chrono::milliseconds> ParseRetryAfter(const std::string& value,
                                                         std::chrono::system_clock::time_point now);

// An RFC 7807 problem document as one line: status, type and detail (with
// any subproblems); a body that is no problem document is summarised.
std::string ProblemText(long status, const std::string& body);

}  // namespace acme
