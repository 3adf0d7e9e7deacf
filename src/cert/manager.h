#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "acme/client.h"
#include "acme/crypto.h"
#include "base/context.h"
#include "base/endpoints.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/tls_certificate.h"

// Obtains, caches, serves and renews the proxy's TLS certificate through
// ACME with DNS-01 challenges answered on DNSPod.
namespace cert {

struct Config {
  std::string Domain;
  std::string Email;        // may be empty: the account then has no contact
  std::string DNSPodToken;  // "ID,Token"
  std::string StorageDir;
  bool Staging = false;
  std::function<void(const std::string&)> OnEvent;  // may be empty
  // Where the authority, DNSPod and the DNS resolvers are.
  base::Endpoints Endpoints = base::Endpoints::Production();
};

// Waits and limits; the defaults are what the program runs with, tests
// shorten them.
struct Options {
  std::chrono::milliseconds renewInterval{std::chrono::hours(12)};
  std::chrono::milliseconds propagationTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds propagationInterval{std::chrono::seconds(2)};
  std::chrono::milliseconds dnspodTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds certificateTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds validationTimeout{std::chrono::minutes(2)};
  std::chrono::milliseconds dnsQueryTimeout{std::chrono::seconds(2)};
  // The wall clock that certificate ages are measured against; empty means
  // the system clock.
  std::function<base::Time()> now;
};

struct State {
  std::string Domain;
  std::string Issuer;
  base::Time NotBefore = base::kZeroTime;
  base::Time NotAfter = base::kZeroTime;
  std::string LastErr;
  bool HasCert = false;

  base::json::OrderedJson ToJson() const;
};

// The ACME account as an issuance run holds it.
struct AcmeUser {
  std::string Email;
  std::optional<acme::Registration> Registration;
  std::shared_ptr<const acme::EcKey> key;
};

class Manager {
 public:
  static base::Result<std::shared_ptr<Manager>> New(Config cfg, Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads the cached certificate, issues one now when there is none or it
  // is within 30 days of expiry, then starts the renewal task. Cancelling
  // ctx ends that issuance; its challenge records are still removed.
  base::Status Start(const base::Context& ctx = base::Context::Background());
  // Ends the renewal task and any issuance under way (which still removes
  // its challenge records); later issuances fail at once. Does not wait.
  void Stop();
  // Waits until no issuance is under way; false when the time ran out first.
  bool WaitIdle(std::chrono::steady_clock::duration timeout);
  // The certificate for every handshake; the server name is not examined.
  base::Result<std::shared_ptr<const base::TlsCertificate>> GetCertificate(
      const std::string& serverName) const;
  cert::State State() const;
  // Issues a new certificate whatever the current one's age.
  base::Status ForceIssue();

  // The account files; exposed for the tests of their format.
  std::string AccKeyPath() const;
  std::string UserPath() const;
  base::Result<AcmeUser> LoadOrCreateUser();
  base::Status SaveUser(const AcmeUser& user);

 private:
  struct Leaf {
    std::string commonName;
    std::string issuer;
    base::Time notBefore = base::kZeroTime;
    base::Time notAfter = base::kZeroTime;
  };
  struct Loaded {
    std::shared_ptr<const base::TlsCertificate> cert;
    Leaf leaf;
  };

  Manager(Config cfg, Options options);

  void Event(const std::string& line) const;
  std::string CertPath() const;
  std::string KeyPath() const;
  base::Result<Loaded> LoadCachedCert() const;
  bool NeedsRenewal() const;
  void RenewLoop();
  base::Status ObtainOrRenew(const base::Context& ctx);
  base::Status ObtainOrRenewLocked(const base::Context& ctx);
  base::Status PersistCert(const std::string& certPem, const std::string& keyPem);
  void SetCert(Loaded loaded);
  void SetErr(std::optional<base::Error> err);
  base::Error Redact(const base::Error& err) const;

  static base::Result<Leaf> ParseLeaf(const std::string& chainPem);

  const Config cfg_;
  const Options options_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const base::TlsCertificate> current_;
  std::optional<Leaf> leaf_;
  std::optional<base::Error> lastErr_;

  base::OneShot stopCh_;
  // Only one issuance at a time: the account key is created once and the
  // files are never written by two runs together. Timed, so that a stopping
  // owner can wait a bounded time for the run under way.
  std::timed_mutex issueMu_;
  // Cancelled by Stop and when the manager goes away, so a run in progress
  // ends.
  base::Context life_;
  std::mutex threadMu_;  // guards renewThread_ and startRun_
  std::thread renewThread_;
  // The issuance Start runs, if any; it ends with the caller's context or
  // with Stop, whichever comes first.
  std::optional<base::Context> startRun_;
};

// "YYYY-MM-DD" of the instant in UTC.
std::string IsoDate(base::Time t);

}  // namespace cert
