#include "ddns/record_updater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_dnspod.h"

namespace ddns {
namespace {

using testsupport::DnspodRecord;
using testsupport::DnspodRequest;
using testsupport::FakeDnspod;

constexpr const char* kToken = "123456,0123456789abcdef0123456789abcdef";

class RecordUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddDomain("example.com", "77");
    fake_.Start();
    dnspod::Options http;
    http.baseUrl = fake_.baseUrl();
    http.timeout = std::chrono::seconds(5);
    client_ = RecordUpdater(kToken, http);
  }

  base::Result<bool> Upsert(const std::string& sub, const std::string& value,
                            const std::string& zone = "example.com") {
    return client_.UpsertAAAA(base::Context::Background(), zone, sub, value);
  }

  std::vector<std::string> SentPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : fake_.Requests()) paths.push_back(r.path);
    return paths;
  }

  FakeDnspod fake_;
  RecordUpdater client_;
};

using Paths = std::vector<std::string>;

TEST_F(RecordUpdaterTest, CreatesAMissingRecord) {
  auto changed = Upsert("home", "2001:db8::1");
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(*changed);
  ASSERT_EQ(SentPaths(), (Paths{"/Record.List", "/Record.Create"}));

  auto list = fake_.Requests()[0];
  EXPECT_EQ(list.Field("domain"), "example.com");
  EXPECT_EQ(list.Field("sub_domain"), "home");
  EXPECT_EQ(list.Field("record_type"), "AAAA");

  auto create = fake_.Requests()[1];
  EXPECT_EQ(create.Field("domain"), "example.com");
  EXPECT_EQ(create.Field("sub_domain"), "home");
  EXPECT_EQ(create.Field("record_type"), "AAAA");
  EXPECT_EQ(create.Field("record_line"), "默认");
  EXPECT_EQ(create.Field("value"), "2001:db8::1");
  EXPECT_EQ(create.Field("ttl"), "600");
  EXPECT_EQ(create.Count("record_id"), 0);

  auto records = fake_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "home");
  EXPECT_EQ(records[0].value, "2001:db8::1");
}

TEST_F(RecordUpdaterTest, LeavesARecordThatAlreadyHoldsTheValue) {
  fake_.AddRecord("example.com", "home", "AAAA", "2001:db8::1", "电信", "120");
  auto changed = Upsert("home", "2001:db8::1");
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(SentPaths(), (Paths{"/Record.List"}));
  EXPECT_EQ(fake_.Records()[0].line, "电信");
}

TEST_F(RecordUpdaterTest, ModifiesTheFirstMatchingRecord) {
  struct Case {
    const char* name;
    std::vector<DnspodRecord> existing;  // id filled in by the fake
    std::string sub;
    std::string value;
    size_t modified;  // index into existing
  } cases[] = {
      {"other value", {{"", "", "", "home", "AAAA", "2001:db8::9"}}, "home", "2001:db8::1", 0},
      {"several matches, first wins",
       {{"", "", "", "home", "AAAA", "2001:db8::8"}, {"", "", "", "home", "AAAA", "2001:db8::9"}},
       "home",
       "2001:db8::1",
       0},
      {"name matched without regard to case",
       {{"", "", "", "Home", "aaaa", "2001:db8::9"}},
       "home",
       "2001:db8::1",
       0},
      {"value compared with case",
       {{"", "", "", "home", "AAAA", "2001:DB8::1"}},
       "home",
       "2001:db8::1",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnspod fake;
    std::vector<std::string> ids;
    for (const auto& r : c.existing) {
      ids.push_back(fake.AddRecord("example.com", r.name, r.type, r.value, "电信", "120"));
    }
    fake.Start();
    dnspod::Options http;
    http.baseUrl = fake.baseUrl();
    RecordUpdater client(kToken, http);

    auto changed = client.UpsertAAAA(base::Context::Background(), "example.com", c.sub, c.value);
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    EXPECT_TRUE(*changed);
    auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/Record.Modify");
    EXPECT_EQ(requests[1].Field("record_id"), ids[c.modified]);
    EXPECT_EQ(requests[1].Field("value"), c.value);

    auto records = fake.Records();
    ASSERT_EQ(records.size(), c.existing.size());
    for (size_t i = 0; i < records.size(); ++i) {
      if (i == c.modified) {
        EXPECT_EQ(records[i].value, c.value);
        // A modification puts the line and TTL back to the defaults.
        EXPECT_EQ(records[i].line, "默认");
        EXPECT_EQ(records[i].ttl, "600");
      } else {
        EXPECT_EQ(records[i].value, c.existing[i].value);
      }
    }
  }
}

TEST_F(RecordUpdaterTest, PicksOnlyRecordsOfTheSubdomainAndTypeFromTheList) {
  // The API's own filter is not trusted: other names and types are skipped.
  fake_.FailWith(200, R"({"status":{"code":"1","message":"ok"},"records":[
      {"id":"1","name":"homeserver","type":"AAAA","value":"2001:db8::9","line":"默认","ttl":"600"},
      {"id":"2","name":"home","type":"A","value":"192.0.2.1","line":"默认","ttl":"600"},
      null,
      {"id":"3","name":"HOME","type":"AAAA","value":"2001:db8::9","line":"默认","ttl":"600",
       "weight":null,"extra":5}]})",
                 "Record.List");
  auto found = client_.FindRecord(base::Context::Background(), "example.com", "home", "AAAA");
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "3");

  fake_.FailWith(200, R"({"status":{"code":"1","message":"ok"},"records":[
      {"id":"2","name":"home","type":"A","value":"192.0.2.1"}]})",
                 "Record.List");
  auto none = client_.FindRecord(base::Context::Background(), "example.com", "home", "AAAA");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
}

TEST_F(RecordUpdaterTest, EveryRequestCarriesTheCommonFieldsOnce) {
  ASSERT_TRUE(Upsert("home", "2001:db8::1").ok());
  ASSERT_TRUE(Upsert("home", "2001:db8::2").ok());
  // Caller-supplied values of the common fields are replaced, not repeated.
  ASSERT_TRUE(client_.api()
                  .Post(base::Context::Background(), "Record.List",
                        {{"domain", "example.com"}, {"login_token", "x"}, {"format", "xml"}})
                  .ok());

  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.userAgent.rfind("vandro-ddns/1.0 (", 0), 0u) << r.userAgent;
    EXPECT_EQ(r.userAgent.back(), ')');
    EXPECT_EQ(r.Field("login_token"), kToken);
    EXPECT_EQ(r.Field("format"), "json");
    EXPECT_EQ(r.Field("lang"), "en");
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.fields) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << r.body;
  }
}

TEST_F(RecordUpdaterTest, ReportsFailuresWithTheirTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string action;  // "" = every action
    std::string wantPrefix;
    std::string wantSuffix;
  } cases[] = {
      {"http error", 500, "upstream exploded", "", "http 500: upstream exploded", ""},
      {"list not JSON", 200, "<html>busy</html>", "Record.List",
       "parse list resp: ", " (body=<html>busy</html>)"},
      {"list id as a number", 200,
       R"({"status":{"code":"1","message":""},"records":[{"id":7,"name":"home","type":"AAAA"}]})",
       "Record.List", "parse list resp: json: cannot unmarshal number", "\"type\":\"AAAA\"}]})"},
      {"list status code as a number", 200, R"({"status":{"code":1}})", "Record.List",
       "parse list resp: json: cannot unmarshal number", ""},
      {"list refused", 200, R"({"status":{"code":"-1","message":"Login failed"}})", "Record.List",
       "dnspod list: Login failed", ""},
      {"create not JSON", 200, "{", "Record.Create", "parse Record.Create resp: ", " (body={)"},
      {"create status code as a number", 200, R"({"status":{"code":1,"message":"ok"}})",
       "Record.Create", "parse Record.Create resp: json: cannot unmarshal number", ""},
      {"create refused", 200, R"({"status":{"code":"-15","message":"Domain has been banned"}})",
       "Record.Create", "dnspod Record.Create: Domain has been banned", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    fake_.FailWith(c.status, c.body, c.action);
    auto changed = Upsert("home", "2001:db8::1");
    fake_.ClearFailure();
    ASSERT_FALSE(changed.ok());
    const std::string& text = changed.error().message();
    EXPECT_EQ(text.rfind(c.wantPrefix, 0), 0u) << text;
    if (!c.wantSuffix.empty()) {
      ASSERT_GE(text.size(), c.wantSuffix.size()) << text;
      EXPECT_EQ(text.substr(text.size() - c.wantSuffix.size()), c.wantSuffix) << text;
    }
    if (c.action.empty() || c.action == "Record.List") {
      EXPECT_EQ(SentPaths(), (Paths{"/Record.List"}));
    }
  }
  EXPECT_TRUE(fake_.Records().empty());
}

TEST_F(RecordUpdaterTest, ModifyRefusedByTheAPI) {
  fake_.AddRecord("example.com", "home", "AAAA", "2001:db8::9");
  fake_.FailWith(200, R"({"status":{"code":"8","message":"Record id invalid"}})", "Record.Modify");
  auto changed = Upsert("home", "2001:db8::1");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "dnspod Record.Modify: Record id invalid");
}

TEST_F(RecordUpdaterTest, ModifyAnswerWithANumericRecordIdIsASuccess) {
  fake_.AddRecord("example.com", "home", "AAAA", "2001:db8::9");
  fake_.FailWith(
      200,
      R"({"status":{"code":"1","message":"Action completed successful"},)"
      R"("record":{"id":16894439,"name":"home","value":"2001:db8::1","status":"enable"}})",
      "Record.Modify");
  auto changed = Upsert("home", "2001:db8::1");
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(*changed);
}

TEST_F(RecordUpdaterTest, RefusesAnEmptyZoneOrSubdomainWithoutARequest) {
  for (auto [zone, sub] : {std::pair{"", "home"}, std::pair{"example.com", ""}}) {
    auto changed = Upsert(sub, "2001:db8::1", zone);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().message(), "zone and sub_domain are required");
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(RecordUpdaterTest, TransportErrorsComeBackUnchanged) {
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto stopped = client_.UpsertAAAA(cancelled, "example.com", "home", "2001:db8::1");
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(base::ErrorKind::kCancelled)) << stopped.error().message();

  const std::string url = fake_.baseUrl() + "/Record.List";
  fake_.Stop();
  auto changed = Upsert("home", "2001:db8::1");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message().rfind("POST " + url + ": ", 0), 0u)
      << changed.error().message();
  EXPECT_TRUE(fake_.Records().empty());
}

TEST_F(RecordUpdaterTest, NeverRepeatsTheTokenInAnError) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  for (const std::string& body :
       {std::string("bad login_token ") + kToken, "secret " + secret + " refused"}) {
    fake_.FailWith(403, body);
    auto changed = Upsert("home", "2001:db8::1");
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().message().find(secret), std::string::npos)
        << changed.error().message();
    EXPECT_EQ(changed.error().message().rfind("http 403: ", 0), 0u);

    fake_.FailWith(200, R"({"status":{"code":"-1","message":"token )" + secret + R"( invalid"}})");
    changed = Upsert("home", "2001:db8::1");
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().message(), "dnspod list: token *** invalid");
  }
}

}  // namespace
}  // namespace ddns
