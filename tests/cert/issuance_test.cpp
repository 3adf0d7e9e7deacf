// Whole issuances against pebble and its DNS server, with the DNSPod API
// faked on loopback: the fake's record changes are copied into the DNS
// server that pebble asks, the way DNSPod's own name servers would serve
// them.
#include <gmock/gmock.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "cert/manager.h"
#include "support/fake_dnspod.h"
#include "support/files.h"
#include "support/pebble.h"
#include "support/temp_dir.h"
#include "support/txt_dns.h"

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A name under example.com, one of the two zones the fake account holds.
constexpr const char* kDomain = "x.example.com";
// The part after the comma is the secret, and failure messages and events are checked never to
// contain it.
constexpr const char* kToken = "123456,s3cretTokenValue42";

// pebble logs this once for every account it creates, and not for a
// new-account request that finds the key's existing account.
constexpr const char* kNewAccountLine = "accounts in memory";

// Where the fake DNSPod's TXT records end up.
enum class DnsMode { kPublish, kNever, kDecoy };

// The search restarts one character past each match, so overlapping matches count too: "aaa" holds
// "aa" twice.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// Verifies the chain (leaf first) up to `rootPem`.
bool ChainVerifies(const std::string& chainPem, const std::string& rootPem) {
  // gnutls allocates the certificate array on import, and it is freed after verification together
  // with each certificate in it.
  gnutls_x509_crt_t* certs = nullptr;
  unsigned count = 0;
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(chainPem.data())),
                   static_cast<unsigned>(chainPem.size())};
  if (gnutls_x509_crt_list_import2(&certs, &count, &d, GNUTLS_X509_FMT_PEM, 0) < 0) return false;
  gnutls_x509_trust_list_t tl;
  gnutls_x509_trust_list_init(&tl, 0);
  gnutls_datum_t r{reinterpret_cast<unsigned char*>(const_cast<char*>(rootPem.data())),
                   static_cast<unsigned>(rootPem.size())};
  gnutls_x509_trust_list_add_trust_mem(tl, &r, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
  // status starts non-zero, so a value the library never wrote cannot read as verified.
  unsigned status = 1;
  int rc = gnutls_x509_trust_list_verify_crt(tl, certs, count, 0, &status, nullptr);
  // The second argument 1 makes deinit also free the root certificate that was added to the list.
  gnutls_x509_trust_list_deinit(tl, 1);
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
  gnutls_free(certs);
  // Requiring at least two certificates means a lone leaf fails, so the chain must include an
  // issuer as well as the leaf.
  return rc >= 0 && status == 0 && count >= 2;
}

// One pebble, one decoy challenge server and one fake DNSPod serve the whole suite. SetUp returns
// the shared state to its defaults before each test.
class CertIssuanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pebble_ = new testsupport::Pebble();
    decoy_ = new testsupport::ChallTestSrv();
    dnspod_ = new testsupport::FakeDnspod();
    dnspod_->AddDomain("example.com");
    dnspod_->AddDomain("example.org");
    // Mirrors each TXT change from the fake into DNS. A removal clears the name on both servers
    // whatever the mode, while a creation goes wherever mode_ points. That lets a test choose
    // whether pebble's server, the decoy or neither sees the record.
    dnspod_->OnChange([](const std::string& action, const testsupport::DnspodRecord& r) {
      if (r.type != "TXT") return;
      // Builds the absolute name, for example name _acme-challenge.x in zone example.com gives
      // _acme-challenge.x.example.com.
      std::string host = r.name + "." + r.domain + ".";
      if (action == "Record.Remove") {
        pebble_->ClearTxt(host);
        decoy_->ClearTxt(host);
        return;
      }
      switch (mode_.load()) {
        case DnsMode::kPublish:
          pebble_->SetTxt(host, r.value);
          break;
        case DnsMode::kDecoy:
          decoy_->SetTxt(host, r.value);
          break;
        case DnsMode::kNever:
          break;
      }
    });
    dnspod_->Start();
  }
  // The fake goes first, so its change callback can no longer reach the two servers once they are
  // deleted.
  static void TearDownTestSuite() {
    delete dnspod_;
    delete decoy_;
    delete pebble_;
  }

  // Whatever an earlier test left, each test starts with creations published to pebble, no
  // injected failure and no held answers.
  void SetUp() override {
    ASSERT_TRUE(pebble_->ok()) << pebble_->error();
    ASSERT_TRUE(decoy_->ok()) << decoy_->error();
    mode_ = DnsMode::kPublish;
    dnspod_->ClearFailure();
    dnspod_->ReleaseAnswers();
  }

  cert::Config MakeConfig(const std::string& dir) {
    cert::Config cfg;
    cfg.Domain = kDomain;
    cfg.Email = "ops@example.com";
    cfg.DNSPodToken = kToken;
    cfg.StorageDir = dir;
    // Events are appended under the mutex and waiters are woken, because the renewal task logs
    // while the test thread reads.
    cfg.OnEvent = [this](const std::string& line) {
      std::lock_guard lock(eventsMu_);
      events_.push_back(line);
      eventsChanged_.notify_all();
    };
    cfg.Endpoints.acmeProduction = pebble_->directoryUrl();
    cfg.Endpoints.acmeStaging = pebble_->directoryUrl();
    cfg.Endpoints.dnspodAPI = dnspod_->baseUrl();
    cfg.Endpoints.caFile = pebble_->caFile();
    cfg.Endpoints.dnsResolvers = {pebble_->dnsServer()};
    return cfg;
  }

  static cert::Options FastOptions() {
    cert::Options o;
    // Records reach the DNS server before DNSPod answers, so the first look
    // finds them; the generous limit only matters on a loaded machine.
    o.propagationTimeout = std::chrono::seconds(10);
    o.propagationInterval = milliseconds(50);
    o.dnsQueryTimeout = milliseconds(1000);
    return o;
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(eventsMu_);
    return events_;
  }

  // Blocks until an event beginning with `prefix` has been logged; the limit
  // only ends a hang.
  bool WaitForEvent(const std::string& prefix) {
    std::unique_lock lock(eventsMu_);
    return eventsChanged_.wait_for(lock, std::chrono::minutes(2), [&] {
      return std::any_of(events_.begin(), events_.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    });
  }

  // A certificate from a test authority, as if an earlier run had cached it.
  void WriteCached(const std::string& dir, std::chrono::system_clock::duration left) {
    auto now = std::chrono::system_clock::now();
    auto c = testCa_.Issue({kDomain}, {}, now - hours(24 * 60), now + left);
    ASSERT_TRUE(base::WriteFileOwnerOnly(base::JoinPath(dir, "cert.pem"), c.certPem).ok());
    ASSERT_TRUE(base::WriteFileOwnerOnly(base::JoinPath(dir, "key.pem"), c.keyPem).ok());
  }

  // Only TXT records are kept, because the other record types are not challenge records.
  std::vector<testsupport::DnspodRecord> TxtRecords() {
    std::vector<testsupport::DnspodRecord> out;
    for (auto& r : dnspod_->Records())
      if (r.type == "TXT") out.push_back(r);
    return out;
  }

  static inline testsupport::Pebble* pebble_ = nullptr;
  static inline testsupport::ChallTestSrv* decoy_ = nullptr;
  static inline testsupport::FakeDnspod* dnspod_ = nullptr;
  static inline std::atomic<DnsMode> mode_{DnsMode::kPublish};

  // The issuer name lets a test tell a cached certificate from a freshly issued one through
  // State().Issuer.
  testsupport::TestCa testCa_{"Cache Test CA"};
  std::mutex eventsMu_;
  std::condition_variable eventsChanged_;
  std::vector<std::string> events_;
};

TEST_F(CertIssuanceTest, FreshStorageIssuesAndALaterRunReusesTheAccount) {
  testsupport::TempDir dir;
  auto m = cert::Manager::New(MakeConfig(dir.path()), FastOptions());
  ASSERT_TRUE(m.ok());
  // pebble's log is shared by the whole suite, so account creations are counted relative to this
  // baseline.
  int accountsBefore = Count(pebble_->PebbleLog(), kNewAccountLine);

  auto t0 = std::chrono::steady_clock::now();
  auto started = (*m)->Start();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::cout << "[ issuance ] " << std::chrono::duration_cast<milliseconds>(took).count()
            << " ms end to end\n";

  // Every stored file, including the account key and the private key, must be readable by the
  // owner only.
  for (const char* name : {"account.key", "account.json", "cert.pem", "key.pem"}) {
    EXPECT_TRUE(testsupport::HasMode(dir.File(name), 0600));
  }
  auto chain = base::ReadFile(dir.File("cert.pem"));
  ASSERT_TRUE(chain.ok());
  EXPECT_TRUE(ChainVerifies(*chain, pebble_->issuingRootPem()));
  EXPECT_THAT(*base::ReadFile(dir.File("key.pem")), HasSubstr("BEGIN EC PRIVATE KEY"));
  auto account = base::ReadFile(dir.File("account.json"));
  // The account record keeps the account URI on pebble's loopback address and the contact email.
  EXPECT_THAT(*account, HasSubstr("\"uri\": \"https://127.0.0.1:"));
  EXPECT_THAT(*account, HasSubstr("mailto:ops@example.com"));

  auto served = (*m)->GetCertificate("anything");
  ASSERT_TRUE(served.ok());
  EXPECT_THAT((*served)->dnsNames(), ::testing::ElementsAre(kDomain));
  cert::State st = (*m)->State();
  EXPECT_TRUE(st.HasCert);
  EXPECT_FALSE(st.Issuer.empty());
  EXPECT_EQ(st.LastErr, "");
  // A fresh issuance logs exactly two events: the request and the result with its expiry date.
  EXPECT_THAT(Events(),
              ::testing::ElementsAre("[acme] requesting cert for x.example.com via DNS-01...",
                                     "[acme] issued cert: NotAfter=" + cert::IsoDate(st.NotAfter)));
  EXPECT_TRUE(TxtRecords().empty()) << "challenge records must be removed after validation";
  EXPECT_EQ(Count(pebble_->PebbleLog(), kNewAccountLine), accountsBefore + 1);

  // A new manager over the same folder (the next program start): the cached
  // certificate is fresh, so Start does nothing; a forced issue reuses the
  // stored account without registering again.
  (*m)->Stop();
  // The first manager is destroyed before a second one opens the same folder.
  m->reset();
  events_.clear();
  auto again = cert::Manager::New(MakeConfig(dir.path()), FastOptions());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->Start().ok());
  EXPECT_THAT(Events(), ::testing::ElementsAre("[acme] loaded cached cert for x.example.com, "
                                               "expires " +
                                               cert::IsoDate(st.NotAfter)));
  auto cachedCert = (*again)->GetCertificate("");
  ASSERT_TRUE((*again)->ForceIssue().ok());
  // ForceIssue issues even though the cached certificate is fresh. The served certificate and
  // cert.pem change, while account.json stays byte for byte the same and no new account is
  // created.
  EXPECT_NE((*again)->GetCertificate("").value(), cachedCert.value());
  EXPECT_NE(*base::ReadFile(dir.File("cert.pem")), *chain);
  EXPECT_EQ(*base::ReadFile(dir.File("account.json")), *account);
  EXPECT_EQ(Count(pebble_->PebbleLog(), kNewAccountLine), accountsBefore + 1);
}

TEST_F(CertIssuanceTest, CachedCertificateAgeDecidesWhetherStartIssues) {
  // The rows place the point at which Start issues somewhere between 31 and 29 days left, with an
  // expired certificate also issued.
  struct Case {
    const char* name;
    std::chrono::system_clock::duration left;
    bool issues;
  } cases[] = {
      {"31 days left", hours(24 * 31), false},
      {"29 days left", hours(24 * 29), true},
      {"expired", -hours(24), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    WriteCached(dir.path(), c.left);
    cert::Config cfg = MakeConfig(dir.path());
    // Contacting the authority for a fresh certificate fails loudly here.
    if (!c.issues) cfg.Endpoints.acmeProduction = "https://127.0.0.1:1/dir";
    auto m = cert::Manager::New(cfg, FastOptions());
    ASSERT_TRUE(m.ok());
    auto st = (*m)->Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
    cert::State state = (*m)->State();
    if (c.issues) {
      EXPECT_NE(state.Issuer, "Cache Test CA");
      // More than 30 days left after Start can only come from a new certificate, since none of the
      // cached ones that issue reach that.
      EXPECT_GT(state.NotAfter, std::chrono::system_clock::now() + hours(24 * 30));
    } else {
      EXPECT_EQ(state.Issuer, "Cache Test CA");
    }
    auto events = Events();
    ASSERT_FALSE(events.empty());
    // Loading the cache is always logged first, even when an issuance follows.
    EXPECT_THAT(events[0], HasSubstr("[acme] loaded cached cert for x.example.com, expires "));
    events_.clear();
  }
}

TEST_F(CertIssuanceTest, FailedIssuanceKeepsTheOldCertificateAndForceIssueClearsTheError) {
  struct Case {
    const char* name;
    DnsMode mode;
    bool dnspodFails;
    std::vector<std::string> errorParts;
  } cases[] = {
      {"dnspod refuses",
       DnsMode::kPublish,
       true,
       {"obtain: dnspod Record.Create: http 500: server trouble for ***"}},
      {"record never propagates",
       DnsMode::kNever,
       false,
       {"obtain: propagation of _acme-challenge.x.example.com.: time limit exceeded"}},
      {"authority refuses the challenge",
       DnsMode::kDecoy,
       false,
       {"obtain: acme: authorization for x.example.com is \"invalid\"",
        "urn:ietf:params:acme:error:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // Sixty days left means Start only loads the cache, so the failure comes solely from the
    // ForceIssue below.
    WriteCached(dir.path(), hours(24 * 60));
    cert::Config cfg = MakeConfig(dir.path());
    // For the decoy case the propagation check asks a DNS server that has
    // the record while pebble asks one that does not.
    if (c.mode == DnsMode::kDecoy) cfg.Endpoints.dnsResolvers = {decoy_->dnsServer()};
    cert::Options o = FastOptions();
    // The short limit ends the propagation wait quickly and gives the time-limit error this row
    // expects.
    if (c.mode == DnsMode::kNever) o.propagationTimeout = milliseconds(400);
    auto m = cert::Manager::New(cfg, o);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE((*m)->Start().ok());
    auto before = (*m)->GetCertificate("").value();
    auto chainBefore = *base::ReadFile(dir.File("cert.pem"));

    // The mode is switched only after Start, so the cached certificate loads normally.
    mode_ = c.mode;
    if (c.dnspodFails) {
      dnspod_->FailWith(500, std::string("server trouble for ") + kToken, "Record.Create");
    }
    auto st = (*m)->ForceIssue();
    ASSERT_FALSE(st.ok());
    for (const auto& part : c.errorParts) EXPECT_THAT(st.error().message(), HasSubstr(part));
    // The token's secret part must not appear, even though the injected body contains the whole
    // token.
    EXPECT_THAT(st.error().message(), Not(HasSubstr("s3cretTokenValue42")));
    EXPECT_EQ((*m)->State().LastErr, st.error().message());
    // A failed issue keeps serving the old certificate, leaves cert.pem untouched, and stores the
    // same message as the error returned.
    EXPECT_EQ((*m)->GetCertificate("").value(), before);
    EXPECT_EQ(*base::ReadFile(dir.File("cert.pem")), chainBefore);
    EXPECT_TRUE(TxtRecords().empty()) << "records are removed when validation fails too";

    mode_ = DnsMode::kPublish;
    dnspod_->ClearFailure();
    if (c.mode == DnsMode::kDecoy) continue;  // the decoy manager cannot succeed
    auto retry = (*m)->ForceIssue();
    ASSERT_TRUE(retry.ok()) << retry.error().message();
    // A successful forced issue clears the stored error and swaps in a new certificate.
    EXPECT_EQ((*m)->State().LastErr, "");
    EXPECT_NE((*m)->GetCertificate("").value(), before);
    for (const auto& e : Events()) EXPECT_THAT(e, Not(HasSubstr("s3cretTokenValue42")));
    events_.clear();
  }
}

TEST_F(CertIssuanceTest, RenewalTaskRenewsNearExpiryAndKeepsTheLastError) {
  testsupport::TempDir dir;
  WriteCached(dir.path(), hours(24 * 45));
  // daysAhead shifts the manager's clock forward by whole days, while the certificate validity
  // stays tied to the real clock.
  std::atomic<int> daysAhead{0};
  cert::Options o = FastOptions();
  // A short interval makes the renewal task check again and again while the test waits.
  o.renewInterval = milliseconds(20);
  o.now = [&] { return std::chrono::system_clock::now() + hours(24) * daysAhead.load(); };
  auto m = cert::Manager::New(MakeConfig(dir.path()), o);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE((*m)->Start().ok());
  auto cached = (*m)->GetCertificate("").value();

  // Twenty days on, the certificate has 25 days left: the task tries, and
  // DNSPod is down.
  dnspod_->FailWith(500, "down", "Record.Create");
  // 45 days cached minus 20 days on leaves 25, inside the renewal window, so the task starts an
  // order that DNSPod refuses.
  daysAhead = 20;
  // The error is recorded before the event is logged.
  ASSERT_TRUE(WaitForEvent("[acme] renew failed: "));
  std::string failure = (*m)->State().LastErr;
  EXPECT_THAT(failure, HasSubstr("obtain: dnspod Record.Create: http 500: down"));
  EXPECT_THAT(Events(), ::testing::Contains("[acme] renew failed: " + failure));
  // After the failed renewal the cached certificate is still served.
  EXPECT_EQ((*m)->GetCertificate("").value(), cached);

  // A renewal that got its refusal before the failure was cleared may still
  // log it; the one after it succeeds and swaps the certificate before
  // logging.
  dnspod_->ClearFailure();
  ASSERT_TRUE(WaitForEvent("[acme] issued cert: "));
  EXPECT_NE((*m)->GetCertificate("").value(), cached);
  // Only a forced issue clears the recorded error.
  EXPECT_EQ((*m)->State().LastErr, failure);
  (*m)->Stop();
}

TEST_F(CertIssuanceTest, DroppingTheManagerEndsARenewalInProgressAndRemovesItsRecord) {
  testsupport::TempDir dir;
  // Validity runs from now for 45 days, so the manager loads it at Start without issuing.
  auto cached = testCa_.Issue({kDomain}, {}, std::chrono::system_clock::now(),
                              std::chrono::system_clock::now() + hours(24 * 45));
  ASSERT_TRUE(base::WriteFileOwnerOnly(dir.File("cert.pem"), cached.certPem).ok());
  ASSERT_TRUE(base::WriteFileOwnerOnly(dir.File("key.pem"), cached.keyPem).ok());
  cert::Options o = FastOptions();
  o.renewInterval = milliseconds(10);
  std::atomic<bool> late{false};
  // Turning late on moves the clock 20 days ahead, leaving 25 days, so the next check starts a
  // renewal.
  o.now = [&] { return std::chrono::system_clock::now() + (late ? hours(24 * 20) : hours(0)); };
  auto m = cert::Manager::New(MakeConfig(dir.path()), o);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE((*m)->Start().ok());

  // DNSPod creates the record, and the manager goes before the answer with
  // the record's id arrives: the run never learns the id.
  dnspod_->HoldAnswers("Record.Create");
  late = true;
  ASSERT_TRUE(dnspod_->WaitForHeldAnswers(1));
  // The fake has already created the record before the manager is dropped.
  ASSERT_EQ(TxtRecords().size(), 1u);
  m->reset();  // returns once the renewal task has ended
  // The record is gone, though its id never reached the run, so removal went by name and value.
  EXPECT_TRUE(TxtRecords().empty());
  // Releasing only after the check keeps the held answer from reaching the run before it ends.
  dnspod_->ReleaseAnswers();
}

TEST_F(CertIssuanceTest, ACancelledIssuanceEndsAtOnceAndRemovesItsRecord) {
  enum class Run { kStart, kForceIssue };
  enum class Ender { kContext, kStop };
  // Each row picks which call runs the issuance and what ends it: cancelling the context passed to
  // Start, or Stop on the manager.
  struct Case {
    const char* name;
    Run run;
    Ender ender;
  } cases[] = {
      {"the start's context is cancelled", Run::kStart, Ender::kContext},
      {"the manager stops during its start", Run::kStart, Ender::kStop},
      {"the manager stops during a forced issue", Run::kForceIssue, Ender::kStop},
  };
  const std::string challenge = std::string("_acme-challenge.") + kDomain + ".";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The propagation check asks a server that never has the record, so
    // the issuance waits there until it is ended.
    testsupport::TxtDns dns;
    ASSERT_TRUE(dns.ok());
    testsupport::TempDir dir;
    // A forced issue needs a started manager, so that row first caches a fresh certificate for
    // Start to load without issuing.
    if (c.run == Run::kForceIssue) WriteCached(dir.path(), hours(24 * 60));
    cert::Config cfg = MakeConfig(dir.path());
    cfg.Endpoints.dnsResolvers = {dns.addr()};
    cert::Options o = FastOptions();
    // A five-minute limit means only the cancellation or Stop can end the wait.
    o.propagationTimeout = std::chrono::minutes(5);
    auto m = cert::Manager::New(cfg, o);
    ASSERT_TRUE(m.ok());
    if (c.run == Run::kForceIssue) ASSERT_TRUE((*m)->Start().ok());

    base::Context ctx = base::Context::Background().WithCancel();
    base::Status result;
    std::thread run([&] { result = c.run == Run::kStart ? (*m)->Start(ctx) : (*m)->ForceIssue(); });
    // Waits until the propagation check is querying the silent server, so the run is inside its
    // wait when it is ended.
    ASSERT_TRUE(dns.WaitForTxtQuestions(challenge, 0));
    ASSERT_EQ(TxtRecords().size(), 1u);
    // While the run is waiting, the manager does not report idle.
    EXPECT_FALSE((*m)->WaitIdle(milliseconds(1))) << "an issuance is under way";

    if (c.ender == Ender::kContext) {
      ctx.Cancel();
    } else {
      (*m)->Stop();
    }
    run.join();
    ASSERT_FALSE(result.ok());
    // The run ends as cancelled, not as a propagation timeout.
    EXPECT_EQ(result.error().kind(), base::ErrorKind::kCancelled) << result.error().message();
    EXPECT_TRUE(TxtRecords().empty()) << "the record is removed before the run returns";
    // Once the run has returned, the manager is idle at once.
    EXPECT_TRUE((*m)->WaitIdle(milliseconds(0)));

    if (c.ender == Ender::kStop) {
      // A stopped manager begins no new order.
      dnspod_->ClearRequests();
      auto again = (*m)->ForceIssue();
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().kind(), base::ErrorKind::kCancelled);
      // The refusal comes before any DNSPod request is made.
      EXPECT_TRUE(dnspod_->Requests().empty());
    }
    events_.clear();
  }
}

// Two forced issues start together on an empty folder. Exactly one account is created and both
// succeed.
TEST_F(CertIssuanceTest, ConcurrentIssuesShareOneAccount) {
  testsupport::TempDir dir;
  auto m = cert::Manager::New(MakeConfig(dir.path()), FastOptions());
  ASSERT_TRUE(m.ok());
  int accountsBefore = Count(pebble_->PebbleLog(), kNewAccountLine);
  base::Status a, b;
  std::thread t1([&] { a = (*m)->ForceIssue(); });
  std::thread t2([&] { b = (*m)->ForceIssue(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(Count(pebble_->PebbleLog(), kNewAccountLine), accountsBefore + 1);
  // The certificate and key on disk must load as a single TLS pair, although both runs write them.
  auto tls = base::TlsCertificate::FromPem(*base::ReadFile(dir.File("cert.pem")),
                                           *base::ReadFile(dir.File("key.pem")));
  EXPECT_TRUE(tls.ok()) << "the files on disk form one pair";
}

}  // namespace
