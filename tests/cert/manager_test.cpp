// The manager and the account files without an authority: construction,
// the cached pair, the state record and the account's on-disk form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/crypto.h"
#include "base/files.h"
#include "cert/manager.h"
#include "support/files.h"
#include "support/pebble.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::hours;
using ::testing::HasSubstr;
using ::testing::StartsWith;

cert::Config BaseConfig(const std::string& dir) {
  cert::Config cfg;
  cfg.Domain = "x.example.com";
  cfg.Email = "ops@example.com";
  cfg.DNSPodToken = "1,secret";
  cfg.StorageDir = dir;
  // Nothing listens here: any attempt to reach the authority fails fast.
  cfg.Endpoints.acmeProduction = "http://127.0.0.1:1/directory";
  cfg.Endpoints.acmeStaging = "http://127.0.0.1:1/directory";
  cfg.Endpoints.dnspodAPI = "http://127.0.0.1:1";
  return cfg;
}

TEST(CertManagerNew, RequiresDomainTokenAndStorageAndCreatesTheFolder) {
  testsupport::TempDir dir;
  for (auto blank :
       {&cert::Config::Domain, &cert::Config::DNSPodToken, &cert::Config::StorageDir}) {
    cert::Config cfg = BaseConfig(dir.File("acme"));
    cfg.*blank = "";
    auto m = cert::Manager::New(cfg);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "cert: Domain, DNSPodToken and StorageDir are required");
  }
  EXPECT_FALSE(base::PathExists(dir.File("acme")));

  cert::Config cfg = BaseConfig(dir.File("data/acme"));
  cfg.Email = "";
  auto m = cert::Manager::New(cfg);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(testsupport::HasMode(dir.File("data/acme"), 0700));

  // Storage under a regular file cannot be created.
  ASSERT_TRUE(base::WriteFileOwnerOnly(dir.File("file"), "x").ok());
  EXPECT_FALSE(cert::Manager::New(BaseConfig(dir.File("file/acme"))).ok());
}

TEST(CertManagerState, WithoutCertificate) {
  testsupport::TempDir dir;
  auto m = cert::Manager::New(BaseConfig(dir.path()));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(base::json::DumpCompact((*m)->State().ToJson()),
            R"({"domain":"x.example.com","issuer":"","notBefore":"0001-01-01T00:00:00Z",)"
            R"("notAfter":"0001-01-01T00:00:00Z","hasCert":false})");
  auto got = (*m)->GetCertificate("x.example.com");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "no certificate loaded yet");
  // Stop before Start, and twice, is harmless.
  (*m)->Stop();
  (*m)->Stop();
}

class CertCachedPairTest : public ::testing::Test {
 protected:
  void Write(const testsupport::TestCertificate& c, const std::string& keyPem) {
    ASSERT_TRUE(base::WriteFileOwnerOnly(dir_.File("cert.pem"), c.certPem).ok());
    ASSERT_TRUE(base::WriteFileOwnerOnly(dir_.File("key.pem"), keyPem).ok());
  }
  std::shared_ptr<cert::Manager> Make() {
    cert::Config cfg = BaseConfig(dir_.path());
    cfg.OnEvent = [this](const std::string& line) { events_.push_back(line); };
    auto m = cert::Manager::New(cfg);
    EXPECT_TRUE(m.ok());
    return *m;
  }

  testsupport::TempDir dir_;
  testsupport::TestCa ca_{"Cached Org"};
  std::vector<std::string> events_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(CertCachedPairTest, FreshCertificateForAnotherNameIsServedWithoutIssuing) {
  auto c = ca_.Issue({"other.example.net"}, {}, now_ - hours(24), now_ + hours(24 * 40));
  Write(c, c.keyPem);
  auto m = Make();
  ASSERT_TRUE(m->Start().ok());
  m->Stop();

  cert::State st = m->State();
  EXPECT_TRUE(st.HasCert);
  EXPECT_EQ(st.Domain, "x.example.com");
  EXPECT_EQ(st.Issuer, "Cached Org");
  auto j = st.ToJson();
  EXPECT_THAT(j["notAfter"].get<std::string>(), ::testing::EndsWith("Z"));
  EXPECT_FALSE(j.contains("lastErr"));
  EXPECT_THAT(events_, ::testing::ElementsAre("[acme] loaded cached cert for other.example.net, "
                                              "expires " +
                                              cert::IsoDate(st.NotAfter)));
  auto served = m->GetCertificate("");
  ASSERT_TRUE(served.ok());
  EXPECT_THAT((*served)->dnsNames(), ::testing::ElementsAre("other.example.net"));
}

TEST_F(CertCachedPairTest, StaleOrBrokenCacheMakesStartIssueAndReportTheFailure) {
  auto fresh = ca_.Issue({"x.example.com"}, {}, now_ - hours(24), now_ + hours(24 * 40));
  auto stale = ca_.Issue({"x.example.com"}, {}, now_ - hours(24 * 80), now_ + hours(24 * 10));
  struct Case {
    const char* name;
    std::string certPem, keyPem;
    bool loaded;
  } cases[] = {
      {"near expiry", stale.certPem, stale.keyPem, true},
      {"key of another certificate", fresh.certPem, stale.keyPem, false},
      {"not a certificate", "garbage", fresh.keyPem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    ASSERT_TRUE(base::WriteFileOwnerOnly(dir_.File("cert.pem"), c.certPem).ok());
    ASSERT_TRUE(base::WriteFileOwnerOnly(dir_.File("key.pem"), c.keyPem).ok());
    auto m = Make();
    auto st = m->Start();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith("acme client: "));
    EXPECT_EQ(m->State().LastErr, st.error().message());
    EXPECT_EQ(m->State().ToJson()["lastErr"], st.error().message());
    // A loaded certificate stays published although the start failed.
    EXPECT_EQ(m->GetCertificate("").ok(), c.loaded);
    EXPECT_EQ(m->State().HasCert, c.loaded);
    EXPECT_EQ(events_.size(), c.loaded ? 1u : 0u);
  }
}

TEST(CertManagerIssue, StagingSwitchPicksTheDirectoryAndTheRunIsReported) {
  testsupport::TempDir dir;
  for (bool staging : {false, true}) {
    SCOPED_TRACE(staging ? "staging" : "production");
    cert::Config cfg = BaseConfig(dir.path());
    cfg.Staging = staging;
    cfg.Endpoints.acmeProduction = "http://127.0.0.1:1/production";
    cfg.Endpoints.acmeStaging = "http://127.0.0.1:1/staging";
    auto m = cert::Manager::New(cfg);
    ASSERT_TRUE(m.ok());
    auto st = (*m)->ForceIssue();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(),
                StartsWith(std::string("acme client: GET http://127.0.0.1:1/") +
                           (staging ? "staging" : "production")));
    EXPECT_EQ((*m)->State().LastErr, st.error().message());
  }
  // The account key was made by the first run and kept by the second.
  EXPECT_TRUE(base::PathExists(dir.File("account.key")));
}

class CertAccountTest : public ::testing::Test {
 protected:
  std::shared_ptr<cert::Manager> Make(const std::string& email = "ops@example.com") {
    cert::Config cfg = BaseConfig(dir_.path());
    cfg.Email = email;
    return *cert::Manager::New(cfg);
  }
  void Put(const char* name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileOwnerOnly(dir_.File(name), text).ok());
  }
  testsupport::TempDir dir_;
};

TEST_F(CertAccountTest, KeyIsCreatedOnceAsSec1PemAndReused) {
  auto m = Make();
  auto first = m->LoadOrCreateUser();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->Registration.has_value());
  EXPECT_EQ(first->Email, "ops@example.com");
  auto pem = base::ReadFile(m->AccKeyPath());
  ASSERT_TRUE(pem.ok());
  EXPECT_THAT(*pem, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(testsupport::HasMode(m->AccKeyPath(), 0600));
  EXPECT_FALSE(base::PathExists(m->UserPath()));

  auto second = m->LoadOrCreateUser();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->key->Thumbprint(), first->key->Thumbprint());
  EXPECT_EQ(*base::ReadFile(m->AccKeyPath()), *pem);
}

TEST_F(CertAccountTest, KeyFileForms) {
  auto key = acme::EcKey::Generate();
  ASSERT_TRUE(key.ok());
  std::string sec1Pem = *(*key)->ToPem();
  std::string relabelled = sec1Pem;
  for (auto [from, to] : {std::pair{"BEGIN EC PRIVATE KEY", "BEGIN SOMETHING ELSE"},
                          std::pair{"END EC PRIVATE KEY", "END SOMETHING ELSE"}}) {
    relabelled.replace(relabelled.find(from), std::string(from).size(), to);
  }
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {"no PEM block", "just text\n", "invalid account key PEM"},
      {"any block type", "leading words\n" + relabelled, ""},
      {"not a SEC 1 key",
       "-----BEGIN EC PRIVATE KEY-----\nAAECAwQ=\n-----END EC PRIVATE KEY-----\n",
       "x509: failed to parse EC private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("account.key", c.text);
    auto user = Make()->LoadOrCreateUser();
    if (c.error.empty()) {
      ASSERT_TRUE(user.ok()) << user.error().message();
      EXPECT_EQ(user->key->Thumbprint(), (*key)->Thumbprint());
    } else {
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(user.error().message(), c.error);
    }
  }
}

TEST_F(CertAccountTest, AccountJsonDecoding) {
  auto m = Make("configured@example.com");
  ASSERT_TRUE(m->LoadOrCreateUser().ok());  // makes the key
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // prefix; empty: loads
    std::string email;
    bool registered;
  } cases[] = {
      {"stored e-mail wins", R"({"email":"stored@example.com"})", "", "stored@example.com", false},
      {"null registration", R"({"email":"","registration":null})", "", "", false},
      {"registered, keys in other case",
       R"({"Registration":{"body":{"status":"valid"},"uri":"https://ca/acct/7"},"extra":1})", "",
       "configured@example.com", true},
      {"not JSON", "{", "parse account.json: ", "", false},
      {"wrong type", R"({"registration":"yes"})", "parse account.json: ", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("account.json", c.json);
    auto user = m->LoadOrCreateUser();
    if (!c.error.empty()) {
      ASSERT_FALSE(user.ok());
      EXPECT_THAT(user.error().message(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(user.ok()) << user.error().message();
    EXPECT_EQ(user->Email, c.email);
    EXPECT_EQ(user->Registration.has_value(), c.registered);
    if (c.registered) {
      EXPECT_EQ(user->Registration->uri, "https://ca/acct/7");
    }
  }
}

TEST_F(CertAccountTest, SaveWritesTheIndentedFormAndReadsBack) {
  auto m = Make("");
  auto user = m->LoadOrCreateUser();
  ASSERT_TRUE(user.ok());
  acme::Registration reg;
  reg.status = "valid";
  reg.termsOfServiceAgreed = true;
  reg.orders = "https://ca/orders?a=1&b=<2>";
  reg.uri = "https://ca/acct/1";
  user->Registration = reg;
  ASSERT_TRUE(m->SaveUser(*user).ok());
  EXPECT_EQ(*base::ReadFile(m->UserPath()),
            "{\n"
            "  \"email\": \"\",\n"
            "  \"registration\": {\n"
            "    \"body\": {\n"
            "      \"status\": \"valid\",\n"
            "      \"termsOfServiceAgreed\": true,\n"
            "      \"orders\": \"https://ca/orders?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "    },\n"
            "    \"uri\": \"https://ca/acct/1\"\n"
            "  }\n"
            "}");
  EXPECT_TRUE(testsupport::HasMode(m->UserPath(), 0600));
  EXPECT_THAT(*base::ReadFile(m->UserPath()), ::testing::Not(HasSubstr("PRIVATE")));

  auto back = m->LoadOrCreateUser();
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->Registration.has_value());
  EXPECT_EQ(back->Registration->orders, reg.orders);
  EXPECT_TRUE(back->Registration->termsOfServiceAgreed);
  EXPECT_TRUE(back->Registration->contact.empty());
}

}  // namespace
