// The DNSPod DNS-01 solver against the DNSPod fake: which zone a challenge
// lands in, what is sent, how records come down and how failures read.
#include "cert/dnspod_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "dnspod/client.h"
#include "support/fake_dnspod.h"

namespace {

// Every test gets a fresh fake with three zones. sub.example.com nests inside example.com, and
// ample.com is a text suffix of example.com but not a whole-label suffix.
class DnspodProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddDomain("example.com", "11");
    fake_.AddDomain("sub.example.com", "12");
    fake_.AddDomain("ample.com", "13");
    fake_.Start();
  }
  // Builds a provider aimed at the fake. The token parameter lets a test pick a token whose secret
  // part is short.
  std::shared_ptr<cert::DnspodProvider> Provider(const std::string& token = kToken) {
    cert::DnspodConfig cfg;
    cfg.loginToken = token;
    cfg.apiBase = fake_.baseUrl();
    auto p = cert::DnspodProvider::New(cfg);
    EXPECT_TRUE(p.ok());
    return *p;
  }
  static constexpr const char* kToken = "4242,VerySecretValue";
  testsupport::FakeDnspod fake_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DnspodProviderTest, PublishesInTheClosestZoneOfTheAccount) {
  // Each row gives the name to publish, the zone that should take it, and the sub_domain expected
  // there. For example, _acme-challenge.X.Sub.Example.com. drops its trailing dot, goes to the
  // deepest matching zone sub.example.com, and leaves the lower-cased sub _acme-challenge.x.
  struct Case {
    std::string fqdn, zone, sub;
  } cases[] = {
      {"_acme-challenge.example.com.", "example.com", "_acme-challenge"},
      {"_acme-challenge.a.example.com.", "example.com", "_acme-challenge.a"},
      {"_acme-challenge.a.sub.example.com.", "sub.example.com", "_acme-challenge.a"},
      {"_acme-challenge.X.Sub.Example.com.", "sub.example.com", "_acme-challenge.x"},
  };
  auto p = Provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fqdn);
    fake_.ClearRequests();
    ASSERT_TRUE(p->Present(ctx_, "", c.fqdn, "v-" + c.sub).ok());
    auto requests = fake_.Requests();
    // A Present sends exactly one zone listing and one record creation, in that order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/Domain.List");
    const auto& create = requests[1];
    EXPECT_EQ(create.path, "/Record.Create");
    for (auto [field, value] :
         std::vector<std::pair<std::string, std::string>>{{"login_token", kToken},
                                                          {"format", "json"},
                                                          {"lang", "en"},
                                                          {"sub_domain", c.sub},
                                                          {"record_type", "TXT"},
                                                          {"record_line", "默认"},
                                                          {"value", "v-" + c.sub},
                                                          {"ttl", "600"}}) {
      EXPECT_EQ(create.Field(field), value) << field;
      // Each form field must also appear exactly once, not only carry the right value.
      EXPECT_EQ(create.Count(field), 1) << field;
    }
    bool found = false;
    for (const auto& r : fake_.Records())
      found |= r.domain == c.zone && r.name == c.sub && r.value == "v-" + c.sub;
    EXPECT_TRUE(found);
  }
  // notexample.com ends with both example.com and ample.com as text, but with neither as whole
  // labels, so no zone of the account matches.
  auto outside = p->Present(ctx_, "", "_acme-challenge.x.notexample.com.", "v");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(),
            "dnspod: no domain of the account holds _acme-challenge.x.notexample.com");
}

TEST_F(DnspodProviderTest, CleanUpRemovesOnlyItsOwnValue) {
  // A TXT record with the same name but another value, and an unrelated AAAA record, must both
  // survive the clean-up.
  fake_.AddRecord("example.com", "_acme-challenge.a", "TXT", "someone-else");
  fake_.AddRecord("example.com", "a", "AAAA", "2001:db8::1");
  auto p = Provider();
  ASSERT_TRUE(p->Present(ctx_, "", "_acme-challenge.a.example.com.", "mine").ok());
  ASSERT_TRUE(p->CleanUp(ctx_, "", "_acme-challenge.a.example.com.", "mine").ok());
  std::vector<std::string> left;
  for (const auto& r : fake_.Records()) left.push_back(r.name + " " + r.value);
  EXPECT_THAT(left,
              ::testing::UnorderedElementsAre("_acme-challenge.a someone-else", "a 2001:db8::1"));
  // Nothing left to remove is not an error.
  EXPECT_TRUE(p->CleanUp(ctx_, "", "_acme-challenge.b.example.com.", "mine").ok());
}

TEST_F(DnspodProviderTest, CleanUpRemovesByTheCreatedIdOrElseByNameAndValue) {
  const std::string fqdn = "_acme-challenge.a.example.com.";
  auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) out.push_back(r.path);
    return out;
  };
  auto p = Provider();
  ASSERT_TRUE(p->Present(ctx_, "", fqdn, "answered").ok());
  ASSERT_EQ(fake_.Records().size(), 1u);
  // The id the fake assigned is kept, to check that clean-up removes by it directly without
  // listing anything first.
  const std::string id = fake_.Records()[0].id;
  fake_.ClearRequests();
  ASSERT_TRUE(p->CleanUp(ctx_, "", fqdn, "answered").ok());
  EXPECT_THAT(paths(), ::testing::ElementsAre("/Record.Remove"));
  EXPECT_EQ(fake_.Requests()[0].Field("record_id"), id);
  EXPECT_TRUE(fake_.Records().empty());

  // DNSPod creates the record but the run ends before its answer arrives.
  fake_.HoldAnswers("Record.Create");
  // The create answer is held while the record already exists in the fake. Cancelling then leaves
  // a record whose id the provider never received.
  auto run = base::Context::Background().WithCancel();
  base::Status presented;
  std::thread present([&] { presented = p->Present(run, "", fqdn, "lost"); });
  ASSERT_TRUE(fake_.WaitForHeldAnswers(1));
  run.Cancel();
  present.join();
  // Answers are released only after the thread has joined, so the cancelled Present cannot still
  // get the reply.
  fake_.ReleaseAnswers();
  ASSERT_FALSE(presented.ok());
  EXPECT_TRUE(presented.error().Is(base::ErrorKind::kCancelled)) << presented.error().message();
  ASSERT_EQ(fake_.Records().size(), 1u);

  fake_.ClearRequests();
  ASSERT_TRUE(p->CleanUp(ctx_, "", fqdn, "lost").ok());
  // Without a known id, clean-up lists the zones, lists records to match name and value, and then
  // removes the match.
  EXPECT_THAT(paths(), ::testing::ElementsAre("/Domain.List", "/Record.List", "/Record.Remove"));
  EXPECT_TRUE(fake_.Records().empty());
}

TEST_F(DnspodProviderTest, RequestsNameTheProgramAndErrorsHideEvenAShortSecret) {
  const std::string token = "4242,q7x";
  // The message repeats the full token and then its secret part alone. Both must be masked, even
  // though that part is only three characters.
  fake_.FailWith(200, R"({"status":{"code":"-1","message":"token 4242,q7x refused: q7x"}})",
                 "Record.Create");
  auto st = Provider(token)->Present(ctx_, "", "_acme-challenge.a.example.com.", "v");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "dnspod Record.Create: token *** refused: ***");
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both requests, the zone listing and the creation, must carry the client's user agent.
  for (const auto& r : requests) EXPECT_EQ(r.userAgent, dnspod::kUserAgent) << r.path;
}

TEST_F(DnspodProviderTest, FailuresNeverShowTheToken) {
  struct Case {
    int status;
    std::string body, action, want;
  } cases[] = {
      {500, std::string("oops, token ") + kToken + " rejected", "",
       "dnspod Domain.List: http 500: oops, token *** rejected"},
      {200, R"({"status":{"code":"-1","message":"Login failed for VerySecretValue"}})", "",
       "dnspod Domain.List: Login failed for ***"},
      {200, R"({"status":{"code":"104","message":"Record exists"}})", "Record.Create",
       "dnspod Record.Create: Record exists"},
      {200, "not json VerySecretValue", "Record.Create",
       "dnspod Record.Create: unreadable answer: not json ***"},
  };
  auto p = Provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // An empty action makes the failure hit the first request, the zone listing, as the expected
    // messages show. The token is masked in plain HTTP bodies, in API messages and in unreadable
    // answers alike.
    fake_.FailWith(c.status, c.body, c.action);
    auto st = p->Present(ctx_, "", "_acme-challenge.a.example.com.", "v");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    fake_.ClearFailure();
  }
  // A config with no token is refused when the provider is built.
  EXPECT_FALSE(cert::DnspodProvider::New({}).ok());
}

}  // namespace
