/*
 * Runs the certificate's life cycle. Start loads the cached cert.pem and key.pem and issues at
 * once if the certificate is missing or near expiry. It then starts a thread that checks again
 * every renewInterval until Stop. Each issuance goes through ObtainOrRenew, which serializes on
 * issueMu_, loads or registers the ACME account, answers dns-01 through DnspodProvider, writes the
 * files and swaps in the new TlsCertificate. current_, leaf_ and lastErr_ are shared with readers
 * under mu_, and threadMu_ guards the thread and the Start run's context.
 */
#include "cert/manager.h"

#include <gnutls/x509.h>

#include <ctime>

#include "base/files.h"
#include "cert/dnspod_provider.h"
#include "dnspod/client.h"

namespace cert {
namespace {

using base::Error;
using base::Status;

// Renewal starts once less than 30 days remain: a certificate expiring in 29 days is renewed, one
// with 31 days left is not.
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

gnutls_datum_t Datum(std::string_view text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
}

// Reads the first value of the given attribute from the subject or, with issuer set, from the
// issuer name. Any error, including a value over 512 bytes, gives an empty string.
std::string DnPart(gnutls_x509_crt_t crt, bool issuer, const char* oid) {
  char buf[512];
  size_t size = sizeof buf;
  int rc = issuer ? gnutls_x509_crt_get_issuer_dn_by_oid(crt, oid, 0, 0, buf, &size)
                  : gnutls_x509_crt_get_dn_by_oid(crt, oid, 0, 0, buf, &size);
  if (rc < 0) return "";
  return std::string(buf, size);
}

}  // namespace

std::string IsoDate(base::Time t) {
  // The first ten characters of the UTC RFC 3339 form are the date, in YYYY-MM-DD form.
  return base::FormatRfc3339Utc(t).substr(0, 10);
}

base::json::OrderedJson State::ToJson() const {
  base::json::OrderedJson j;
  j["domain"] = Domain;
  j["issuer"] = Issuer;
  j["notBefore"] = base::FormatRfc3339Utc(NotBefore);
  j["notAfter"] = base::FormatRfc3339Utc(NotAfter);
  if (!LastErr.empty()) j["lastErr"] = LastErr;
  j["hasCert"] = HasCert;
  return j;
}

base::Result<std::shared_ptr<Manager>> Manager::New(Config cfg, Options options) {
  if (cfg.Domain.empty() || cfg.DNSPodToken.empty() || cfg.StorageDir.empty()) {
    return Error("cert: Domain, DNSPodToken and StorageDir are required",
                 base::ErrorKind::kInvalidArgument);
  }
  if (auto st = base::MakeDirs(cfg.StorageDir); !st) return st.error();
  return std::shared_ptr<Manager>(new Manager(std::move(cfg), options));
}

Manager::Manager(Config cfg, Options options)
    : cfg_(std::move(cfg)), options_(options), life_(base::Context::Background().WithCancel()) {}

Manager::~Manager() {
  Stop();
  life_.Cancel();
  std::lock_guard lock(threadMu_);
  if (renewThread_.joinable()) renewThread_.join();
}

void Manager::Event(const std::string& line) const {
  if (cfg_.OnEvent) cfg_.OnEvent("[acme] " + line);
}

std::string Manager::CertPath() const {
  return base::JoinPath(cfg_.StorageDir, "cert.pem");
}
std::string Manager::KeyPath() const {
  return base::JoinPath(cfg_.StorageDir, "key.pem");
}

base::Result<Manager::Leaf> Manager::ParseLeaf(const std::string& chainPem) {
  gnutls_x509_crt_t crt;
  int rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return Error("x509: " + base::GnutlsErrorText(rc));
  gnutls_datum_t d = Datum(chainPem);
  // Importing PEM reads the first certificate in the text, which is the leaf because chains are
  // stored leaf first.
  rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM);
  if (rc < 0) {
    gnutls_x509_crt_deinit(crt);
    return Error("x509: " + base::GnutlsErrorText(rc));
  }
  Leaf leaf;
  leaf.commonName = DnPart(crt, false, GNUTLS_OID_X520_COMMON_NAME);
  leaf.issuer = DnPart(crt, true, GNUTLS_OID_X520_ORGANIZATION_NAME);
  if (leaf.issuer.empty()) leaf.issuer = DnPart(crt, true, GNUTLS_OID_X520_COMMON_NAME);
  leaf.notBefore = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_activation_time(crt));
  leaf.notAfter = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(crt));
  gnutls_x509_crt_deinit(crt);
  return leaf;
}

base::Result<Manager::Loaded> Manager::LoadCachedCert() const {
  auto chain = base::ReadFile(CertPath());
  if (!chain) return chain.error();
  auto key = base::ReadFile(KeyPath());
  if (!key) return key.error();
  // FromPem also checks that the key belongs to the chain. A mismatched pair fails here, leaf_
  // stays unset, and Start goes on to issue.
  auto cert = base::TlsCertificate::FromPem(*chain, *key);
  if (!cert) return cert.error();
  auto leaf = ParseLeaf(*chain);
  if (!leaf) return leaf.error();
  return Loaded{*cert, *leaf};
}

bool Manager::NeedsRenewal() const {
  std::shared_lock lock(mu_);
  if (!leaf_) return true;
  base::Time now = options_.now ? options_.now() : base::Now();
  return leaf_->notAfter - now < kRenewBefore;
}

void Manager::SetCert(Loaded loaded) {
  std::unique_lock lock(mu_);
  current_ = std::move(loaded.cert);
  leaf_ = std::move(loaded.leaf);
}

void Manager::SetErr(std::optional<Error> err) {
  std::unique_lock lock(mu_);
  lastErr_ = std::move(err);
}

Status Manager::Start(const base::Context& ctx) {
  // A cached certificate is installed even when it is near expiry, so GetCertificate has something
  // to serve during the issuance below. A load failure is not reported.
  if (auto loaded = LoadCachedCert()) {
    std::string cn = loaded->leaf.commonName;
    std::string expires = IsoDate(loaded->leaf.notAfter);
    SetCert(std::move(loaded).value());
    Event("loaded cached cert for " + cn + ", expires " + expires);
  }
  if (NeedsRenewal()) {
    // Stop ends this issuance as it ends the renewal task's.
    base::Context run = ctx.WithCancel();
    {
      std::lock_guard lock(threadMu_);
      // Stop closes stopCh_ before taking threadMu_. Checking it here under the lock means a Stop
      // that came before startRun_ was set still cancels this run.
      if (stopCh_.IsClosed()) run.Cancel();
      startRun_ = run;
    }
    // On failure the error is recorded and returned, and no renewal thread is started.
    if (auto st = ObtainOrRenew(run); !st) {
      SetErr(st.error());
      return st.error();
    }
  }
  std::lock_guard lock(threadMu_);
  if (renewThread_.joinable())
    return Error("cert: already started", base::ErrorKind::kAlreadyRunning);
  renewThread_ = std::thread([this] { RenewLoop(); });
  return base::Ok();
}

void Manager::Stop() {
  stopCh_.Close();
  life_.Cancel();
  std::lock_guard lock(threadMu_);
  if (startRun_) startRun_->Cancel();
}

bool Manager::WaitIdle(std::chrono::steady_clock::duration timeout) {
  // Returns true when issueMu_ can be taken within timeout, that is when no issuance is running or
  // one ends in time. The lock is released again on return.
  std::unique_lock lock(issueMu_, std::defer_lock);
  return lock.try_lock_for(timeout);
}

void Manager::RenewLoop() {
  // The loop ends once WaitFor reports stopCh_ closed. Otherwise each interval checks expiry and
  // issues under life_.
  while (!stopCh_.WaitFor(options_.renewInterval)) {
    if (!NeedsRenewal()) continue;
    if (auto st = ObtainOrRenew(life_); !st) {
      SetErr(st.error());
      Event("renew failed: " + st.error().message());
    }
  }
}

Status Manager::ForceIssue() {
  // Issues whatever the expiry, and clears lastErr_ only on success.
  if (auto st = ObtainOrRenew(life_); !st) {
    SetErr(st.error());
    return st.error();
  }
  SetErr(std::nullopt);
  return base::Ok();
}

base::Result<std::shared_ptr<const base::TlsCertificate>> Manager::GetCertificate(
    const std::string&) const {
  std::shared_lock lock(mu_);
  // Returns kNotFound until a certificate has been loaded or issued. The server name is not used.
  if (!current_) return Error("no certificate loaded yet", base::ErrorKind::kNotFound);
  return current_;
}

State Manager::State() const {
  cert::State s;
  s.Domain = cfg_.Domain;
  std::shared_lock lock(mu_);
  // HasCert is set only when both the certificate and its parsed leaf are present.
  if (current_ && leaf_) {
    s.HasCert = true;
    s.Issuer = leaf_->issuer;
    s.NotBefore = leaf_->notBefore;
    s.NotAfter = leaf_->notAfter;
  }
  if (lastErr_) s.LastErr = lastErr_->message();
  return s;
}

Error Manager::Redact(const Error& err) const {
  // The DNSPod token is cut out of the message, and the error kind is kept.
  return Error(dnspod::Redact(err.message(), cfg_.DNSPodToken), err.kind());
}

Status Manager::ObtainOrRenew(const base::Context& ctx) {
  // A forced re-issue that arrives during a renewal waits for it rather than
  // racing it over the account and certificate files.
  std::lock_guard lock(issueMu_);
  // One that waited through a Stop must not begin a new order.
  if (ctx.Done()) return ctx.Err();
  auto st = ObtainOrRenewLocked(ctx);
  // Errors leave through Redact, so the token is cut from the errors this method returns.
  if (!st) return Redact(st.error());
  return st;
}

Status Manager::ObtainOrRenewLocked(const base::Context& ctx) {
  auto user = LoadOrCreateUser();
  if (!user) return user.error().Wrap("acme user: ");

  const base::Endpoints& ep = cfg_.Endpoints;
  acme::ClientOptions copts;
  copts.directoryUrl = cfg_.Staging ? ep.acmeStaging : ep.acmeProduction;
  copts.caFile = ep.caFile;
  copts.dnsResolvers = ep.dnsResolvers;
  copts.certificateTimeout = options_.certificateTimeout;
  copts.validationTimeout = options_.validationTimeout;
  copts.dnsQueryTimeout = options_.dnsQueryTimeout;
  copts.onEvent = [this](const std::string& line) {
    Event(dnspod::Redact(line, cfg_.DNSPodToken));
  };
  // The stored registration's uri serves as the key id. An empty one means the account is not
  // registered yet.
  std::string kid = user->Registration ? user->Registration->uri : "";
  auto client = acme::Client::New(ctx, copts, user->key, kid);
  if (!client) return client.error().Wrap("acme client: ");

  DnspodConfig dcfg;
  dcfg.loginToken = cfg_.DNSPodToken;
  dcfg.apiBase = ep.dnspodAPI;
  dcfg.caFile = ep.caFile;
  dcfg.propagationTimeout = options_.propagationTimeout;
  dcfg.pollingInterval = options_.propagationInterval;
  dcfg.httpTimeout = options_.dnspodTimeout;
  auto provider = DnspodProvider::New(dcfg);
  if (!provider) return provider.error().Wrap("dnspod provider: ");
  if (auto st = (*client)->SetDns01Provider(*provider); !st) {
    return st.error().Wrap("set dns01 provider: ");
  }

  if (!user->Registration) {
    auto reg = (*client)->Register(ctx, user->Email);
    if (!reg) return reg.error().Wrap("register acme account: ");
    user->Registration = std::move(reg).value();
    // The new registration is saved before ordering, so a later failed order does not register the
    // account again.
    if (auto st = SaveUser(*user); !st) return st.error().Wrap("save user: ");
  }

  Event("requesting cert for " + cfg_.Domain + " via DNS-01...");
  auto issued = (*client)->Obtain(ctx, cfg_.Domain);
  if (!issued) return issued.error().Wrap("obtain: ");
  // The files are written first. The in-memory certificate changes only after they are stored and
  // both the pair and the leaf parse.
  if (auto st = PersistCert(issued->chainPem, issued->keyPem); !st) {
    return st.error().Wrap("persist cert: ");
  }
  auto tls = base::TlsCertificate::FromPem(issued->chainPem, issued->keyPem);
  if (!tls) return tls.error().Wrap("parse issued cert: ");
  auto leaf = ParseLeaf(issued->chainPem);
  if (!leaf) return leaf.error().Wrap("parse leaf: ");
  std::string notAfter = IsoDate(leaf->notAfter);
  SetCert(Loaded{*tls, *leaf});
  Event("issued cert: NotAfter=" + notAfter);
  return base::Ok();
}

Status Manager::PersistCert(const std::string& certPem, const std::string& keyPem) {
  // Each file is replaced whole through a temporary copy, the key first:
  // an interruption leaves at worst a new key beside the old chain, which
  // fails the pair check on load and brings a clean re-issue, never a
  // half-written file served to clients.
  if (auto st = base::WriteFileAtomic(KeyPath(), keyPem); !st) return st;
  return base::WriteFileAtomic(CertPath(), certPem);
}

}  // namespace cert
