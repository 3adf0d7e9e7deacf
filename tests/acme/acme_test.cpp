// The ACME client's own pieces, checked against independent parsers and a
// scripted server; whole issuances run against pebble in the cert tests.
#include <gmock/gmock.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <mutex>

#include "acme/client.h"
#include "acme/crypto.h"
#include "support/local_http_server.h"

namespace {

using base::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string FromBase64Url(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(text.data()),
                    static_cast<unsigned>(text.size())};
  gnutls_datum_t out{};
  if (gnutls_base64_decode2(&in, &out) < 0) return "";
  std::string bytes(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return bytes;
}

gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

// Verifies a JOSE ES256 signature with a public key rebuilt from the JWK,
// so both the JWK coordinates and the r||s form are checked.
bool VerifyWithJwk(const Json& jwk, const std::string& signingInput, const std::string& sig) {
  if (sig.size() != 64 || jwk.value("kty", "") != "EC" || jwk.value("crv", "") != "P-256")
    return false;
  std::string x = FromBase64Url(jwk["x"]), y = FromBase64Url(jwk["y"]);
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  gnutls_datum_t xd = Datum(x), yd = Datum(y);
  bool ok = false;
  if (gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_SECP256R1, &xd, &yd) >= 0) {
    std::string r = sig.substr(0, 32), s = sig.substr(32);
    gnutls_datum_t rd = Datum(r), sd = Datum(s), der{};
    gnutls_encode_rs_value(&der, &rd, &sd);
    gnutls_datum_t data = Datum(signingInput);
    ok = gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &der) >= 0;
    gnutls_free(der.data);
  }
  gnutls_pubkey_deinit(pub);
  return ok;
}

TEST(AcmeCrypto, Es256SignaturesVerifyAgainstTheJwk) {
  auto key = acme::EcKey::Generate();
  ASSERT_TRUE(key.ok());
  Json jwk = Json::parse((*key)->JwkJson());
  EXPECT_EQ((*key)->JwkJson().find(R"({"crv":"P-256","kty":"EC","x":")"), 0u);
  EXPECT_EQ(FromBase64Url(jwk["x"]).size(), 32u);
  // Many signatures, so that r or s with leading zero bytes turn up.
  for (int i = 0; i < 200; ++i) {
    std::string input = "header.payload" + std::to_string(i);
    auto sig = (*key)->SignEs256(input);
    ASSERT_TRUE(sig.ok());
    ASSERT_TRUE(VerifyWithJwk(jwk, input, *sig)) << i;
    ASSERT_FALSE(VerifyWithJwk(jwk, input + "x", *sig));
  }
  EXPECT_EQ((*key)->Thumbprint(), acme::Base64Url(acme::Sha256((*key)->JwkJson())));
  EXPECT_EQ((*key)->Thumbprint().size(), 43u);

  auto pem = (*key)->ToPem();
  ASSERT_TRUE(pem.ok());
  auto back = acme::EcKey::FromPem(*pem);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->JwkJson(), (*key)->JwkJson());
}

TEST(AcmeCrypto, OnlyP256Sec1KeysAreAccepted) {
  for (auto [algo, bits, name] :
       {std::tuple{GNUTLS_PK_RSA, 2048u, "rsa"},
        std::tuple{GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), "p384"}}) {
    SCOPED_TRACE(name);
    gnutls_x509_privkey_t k;
    gnutls_x509_privkey_init(&k);
    ASSERT_GE(gnutls_x509_privkey_generate(k, algo, bits, 0), 0);
    gnutls_datum_t der{};
    ASSERT_GE(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_DER, &der), 0);
    std::string bytes(reinterpret_cast<char*>(der.data), der.size);
    gnutls_free(der.data);
    gnutls_x509_privkey_deinit(k);
    EXPECT_FALSE(acme::EcKey::FromSec1Der(bytes).ok());
  }
}

TEST(AcmeCrypto, CertificateRequestNamesTheDomainAndIsSelfSigned) {
  auto key = acme::EcKey::Generate();
  ASSERT_TRUE(key.ok());
  auto csr = (*key)->CertificateRequest("x.example.com");
  ASSERT_TRUE(csr.ok());
  gnutls_x509_crq_t crq;
  gnutls_x509_crq_init(&crq);
  gnutls_datum_t d = Datum(*csr);
  ASSERT_GE(gnutls_x509_crq_import(crq, &d, GNUTLS_X509_FMT_DER), 0);
  EXPECT_GE(gnutls_x509_crq_verify(crq, 0), 0);
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_GE(gnutls_x509_crq_get_dn_by_oid(crq, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &size), 0);
  EXPECT_EQ(std::string(buf, size), "x.example.com");
  size = sizeof buf;
  unsigned type = 0;
  ASSERT_EQ(gnutls_x509_crq_get_subject_alt_name(crq, 0, buf, &size, &type, nullptr),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(buf, size), "x.example.com");
  gnutls_x509_crq_deinit(crq);
}

TEST(AcmeProblems, ReadableTexts) {
  struct Case {
    long status;
    std::string body, want;
  } cases[] = {
      {403,
       R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no TXT record","status":403})",
       "acme: error 403: urn:ietf:params:acme:error:unauthorized: no TXT record"},
      {400,
       R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"bad names",)"
       R"("subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"forbidden",)"
       R"("identifier":{"type":"dns","value":"a.example.com"}}]})",
       "acme: error 400: urn:ietf:params:acme:error:rejectedIdentifier: bad names; a.example.com: "
       "urn:ietf:params:acme:error:caa: forbidden"},
      {502, "<html>bad gateway</html>", "acme: http 502: <html>bad gateway</html>"},
      {500, "", "acme: http 500"},
  };
  for (const auto& c : cases) EXPECT_EQ(acme::ProblemText(c.status, c.body), c.want);
}

TEST(AcmeProblems, RetryAfter) {
  auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(acme::ParseRetryAfter("3", now), milliseconds(3000));
  EXPECT_EQ(acme::ParseRetryAfter("0", now), milliseconds(0));
  EXPECT_EQ(acme::ParseRetryAfter("Tue, 14 Nov 2023 22:13:25 GMT", now), milliseconds(5000));
  EXPECT_EQ(acme::ParseRetryAfter("Tue, 14 Nov 2023 22:13:00 GMT", now), milliseconds(0));
  EXPECT_EQ(acme::ParseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(acme::ParseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(acme::ParseRetryAfter("-1", now), std::nullopt);
}

// A scripted authority: a directory, nonces, and a new-account endpoint that
// refuses the first nonce it sees.
class ScriptedAuthority {
 public:
  ScriptedAuthority() {
    auto& s = server_.server();
    s.Get("/dir", [this](const httplib::Request&, httplib::Response& res) {
      std::string o = server_.origin();
      res.set_content(R"({"newNonce":")" + o + R"(/nonce","newAccount":")" + o +
                          R"(/acct","newOrder":")" + o + R"(/order"})",
                      "application/json");
    });
    s.Options("/nonce", [](const httplib::Request&, httplib::Response&) {});
    s.Get("/nonce", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Replay-Nonce", "fresh-" + std::to_string(++nonceCount_));
    });
    s.Post("/acct", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      posts_.push_back(Json::parse(req.body));
      Json header = Json::parse(FromBase64Url(posts_.back()["protected"]));
      if (posts_.size() == 1) {
        res.status = 400;
        res.set_header("Replay-Nonce", "from-refusal");
        res.set_content(R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})",
                        "application/problem+json");
        return;
      }
      res.status = header["nonce"] == "from-refusal" ? 200 : 418;
      res.set_header("Location", server_.origin() + "/acct/42");
      res.set_header("Replay-Nonce", "after-account");
      res.set_content(R"({"status":"valid","contact":["mailto:ops@example.com"],)"
                      R"("orders":"x/orders","key":{}})",
                      "application/json");
    });
    server_.Start();
  }
  std::string dir() { return server_.origin() + "/dir"; }
  std::vector<Json> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  testsupport::LocalHttpServer server_;
  std::mutex mu_;
  std::vector<Json> posts_;
  int nonceCount_ = 0;
};

TEST(AcmeClient, RegisterRetriesABadNonceWithTheNonceItCarriedAndSignsWithTheJwk) {
  ScriptedAuthority ca;
  auto key = acme::EcKey::Generate();
  ASSERT_TRUE(key.ok());
  acme::ClientOptions opts;
  opts.directoryUrl = ca.dir();
  auto client = acme::Client::New(base::Context::Background(), opts, *key, "");
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto reg = (*client)->Register(base::Context::Background(), "ops@example.com");
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->uri.substr(reg->uri.size() - 8), "/acct/42");
  EXPECT_EQ(reg->status, "valid");
  EXPECT_THAT(reg->contact, ::testing::ElementsAre("mailto:ops@example.com"));

  auto posts = ca.posts();
  ASSERT_EQ(posts.size(), 2u);
  Json jwk = Json::parse((*key)->JwkJson());
  for (const auto& jws : posts) {
    Json header = Json::parse(FromBase64Url(jws["protected"]));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["jwk"], jwk);
    EXPECT_FALSE(header.contains("kid"));
    EXPECT_THAT(header["url"].get<std::string>(), ::testing::EndsWith("/acct"));
    std::string input =
        jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
    EXPECT_TRUE(VerifyWithJwk(jwk, input, FromBase64Url(jws["signature"])));
    Json payload = Json::parse(FromBase64Url(jws["payload"]));
    EXPECT_EQ(payload["termsOfServiceAgreed"], true);
    EXPECT_EQ(payload["contact"], Json::array({"mailto:ops@example.com"}));
  }
}

TEST(AcmeClient, EmptyEmailSendsNoContact) {
  ScriptedAuthority ca;
  auto key = acme::EcKey::Generate();
  acme::ClientOptions opts;
  opts.directoryUrl = ca.dir();
  auto client = acme::Client::New(base::Context::Background(), opts, *key, "");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Register(base::Context::Background(), "").ok());
  Json payload = Json::parse(FromBase64Url(ca.posts().back()["payload"]));
  EXPECT_FALSE(payload.contains("contact"));
}

TEST(AcmeClient, AccountUrlThatIsNotUtf8FailsTheRequestInsteadOfThrowing) {
  ScriptedAuthority ca;
  auto key = acme::EcKey::Generate();
  acme::ClientOptions opts;
  opts.directoryUrl = ca.dir();
  // As a server's Location header may carry it.
  auto client = acme::Client::New(base::Context::Background(), opts, *key, "https://ca/acct/\xff");
  ASSERT_TRUE(client.ok());
  base::Result<acme::Certificate> issued = base::Error("not run");
  EXPECT_NO_THROW(issued = (*client)->Obtain(base::Context::Background(), "x.example.com"));
  EXPECT_FALSE(issued.ok());
}

// A scripted authority for the order path: the authorization is already
// valid, finalizing takes a few polls with assorted Retry-After answers.
class ScriptedOrder {
 public:
  explicit ScriptedOrder(std::vector<std::pair<std::string, std::string>> orderPolls)
      : orderPolls_(std::move(orderPolls)) {
    auto& s = server_.server();
    s.Get("/dir", [this](const httplib::Request&, httplib::Response& res) {
      std::string o = server_.origin();
      res.set_content(R"({"newNonce":")" + o + R"(/nonce","newAccount":")" + o +
                          R"(/acct","newOrder":")" + o + R"(/order"})",
                      "application/json");
    });
    s.Get("/nonce", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Replay-Nonce", "n" + std::to_string(++nonces_));
    });
    s.Post(R"(/(order|authz/1|finalize/1|order/1|cert/1))", [this](const httplib::Request& req,
                                                                   httplib::Response& res) {
      std::lock_guard lock(mu_);
      Json jws = Json::parse(req.body);
      headers_.push_back(Json::parse(FromBase64Url(jws["protected"])));
      std::string o = server_.origin();
      res.set_header("Replay-Nonce", "r" + std::to_string(++nonces_));
      if (req.path == "/order") {
        res.status = 201;
        res.set_header("Location", o + "/order/1");
        res.set_content(R"({"status":"pending","authorizations":[")" + o +
                            R"(/authz/1"],"finalize":")" + o + R"(/finalize/1"})",
                        "application/json");
      } else if (req.path == "/authz/1") {
        res.set_content(R"({"status":"valid","identifier":{"type":"dns","value":"x.example.com"}})",
                        "application/json");
      } else if (req.path == "/finalize/1") {
        csr_ = FromBase64Url(Json::parse(FromBase64Url(jws["payload"]))["csr"]);
        res.set_header("Retry-After", "3");
        res.set_content(R"({"status":"processing"})", "application/json");
      } else if (req.path == "/order/1") {
        auto [status, retryAfter] = orderPolls_[std::min(polls_++, orderPolls_.size() - 1)];
        if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
        res.set_content(R"({"status":")" + status + R"(","certificate":")" + o + R"(/cert/1"})",
                        "application/json");
      } else {
        accept_ = req.get_header_value("Accept");
        res.set_content(
            "-----BEGIN CERTIFICATE-----\nleaf\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\nissuer\n-----END CERTIFICATE-----\n",
            "application/pem-certificate-chain");
      }
    });
    server_.Start();
  }
  std::string dir() { return server_.origin() + "/dir"; }

  testsupport::LocalHttpServer server_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> orderPolls_;
  size_t polls_ = 0;
  int nonces_ = 0;
  std::vector<Json> headers_;
  std::string csr_, accept_;
};

TEST(AcmeClient, OrderPollingHonoursRetryAfterWithinItsBoundAndReturnsTheChain) {
  ScriptedOrder ca({{"processing", ""}, {"processing", "120"}, {"valid", ""}});
  auto key = acme::EcKey::Generate();
  acme::ClientOptions opts;
  opts.directoryUrl = ca.dir();
  opts.pollMin = std::chrono::milliseconds(50);
  opts.maxRetryAfter = std::chrono::seconds(5);
  opts.certificateTimeout = std::chrono::minutes(5);
  std::vector<std::chrono::milliseconds> waits;
  opts.sleep = [&](const base::Context&, std::chrono::milliseconds d) {
    waits.push_back(d);
    return true;
  };
  auto client = acme::Client::New(base::Context::Background(), opts, *key, "https://ca/acct/1");
  ASSERT_TRUE(client.ok());
  auto cert = (*client)->Obtain(base::Context::Background(), "x.example.com");
  ASSERT_TRUE(cert.ok()) << cert.error().message();

  using std::chrono::milliseconds;
  // Finalize said 3 s; then the first backoff step; then 120 s capped.
  EXPECT_THAT(waits,
              ::testing::ElementsAre(milliseconds(3000), milliseconds(50), milliseconds(5000)));
  EXPECT_EQ(cert->chainPem.find("-----BEGIN CERTIFICATE-----\nleaf"), 0u);
  EXPECT_EQ(ca.accept_, "application/pem-certificate-chain");
  for (const auto& h : ca.headers_) {
    EXPECT_EQ(h["kid"], "https://ca/acct/1");
    EXPECT_FALSE(h.contains("jwk"));
  }

  // The request carries the name and the public half of the returned key.
  gnutls_x509_crq_t crq;
  gnutls_x509_crq_init(&crq);
  gnutls_datum_t d = Datum(ca.csr_);
  ASSERT_GE(gnutls_x509_crq_import(crq, &d, GNUTLS_X509_FMT_DER), 0);
  unsigned char a[64], b[64];
  size_t asize = sizeof a, bsize = sizeof b;
  ASSERT_GE(gnutls_x509_crq_get_key_id(crq, 0, a, &asize), 0);
  gnutls_x509_crq_deinit(crq);
  ASSERT_THAT(cert->keyPem, ::testing::StartsWith("-----BEGIN EC PRIVATE KEY-----"));
  gnutls_x509_privkey_t k;
  gnutls_x509_privkey_init(&k);
  gnutls_datum_t kd = Datum(cert->keyPem);
  ASSERT_GE(gnutls_x509_privkey_import(k, &kd, GNUTLS_X509_FMT_PEM), 0);
  ASSERT_GE(gnutls_x509_privkey_get_key_id(k, 0, b, &bsize), 0);
  gnutls_x509_privkey_deinit(k);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a), asize),
            std::string(reinterpret_cast<char*>(b), bsize));
}

TEST(AcmeClient, OrderThatNeverFinishesStopsAtTheCertificateTimeout) {
  ScriptedOrder ca({std::pair<std::string, std::string>{"processing", "5"}});
  auto key = acme::EcKey::Generate();
  acme::ClientOptions opts;
  opts.directoryUrl = ca.dir();
  opts.certificateTimeout = std::chrono::seconds(3);
  int sleeps = 0;
  opts.sleep = [&](const base::Context&, std::chrono::milliseconds) {
    // Time stands still here, so only the bound can end the wait.
    return ++sleeps < 1000;
  };
  auto client = acme::Client::New(base::Context::Background(), opts, *key, "https://ca/acct/1");
  ASSERT_TRUE(client.ok());
  auto cert = (*client)->Obtain(base::Context::Background(), "x.example.com");
  ASSERT_FALSE(cert.ok());
  EXPECT_LT(sleeps, 1000);
  EXPECT_EQ(cert.error().message(),
            "acme: order for x.example.com still \"processing\" after waiting");
}

}  // namespace
