// The DNSPod fake is shared with the certificate tests, which drive the
// actions the DDNS upkeep never sends (Domain.List, Record.Remove).
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "dnspod/client.h"
#include "support/fake_dnspod.h"

namespace dnspod {
namespace {

using testsupport::DnspodRecord;
using testsupport::FakeDnspod;

// Posts one action and returns the parsed answer. If the request or the parse fails, it records a
// non-fatal failure and returns an empty object, so the test carries on to its later checks.
base::json::Json Call(const Client& client, const std::string& action, Form form) {
  auto body = client.Post(base::Context::Background(), action, std::move(form));
  EXPECT_TRUE(body.ok()) << body.error().message();
  auto parsed = base::json::Parse(body.ok() ? *body : "{}");
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : base::json::Json::object();
}

TEST(FakeDnspod, ListsDomainsAndRemovesRecordsWithChangeNotices) {
  FakeDnspod fake;
  fake.AddDomain("example.com", "9001");
  // This domain is given no id of its own; the fake assigns one.
  fake.AddDomain("example.net");
  std::mutex mu;
  std::vector<std::pair<std::string, DnspodRecord>> changes;
  // The notices are collected under mu because the callback may run on the fake's serving thread
  // rather than the test's.
  fake.OnChange([&](const std::string& action, const DnspodRecord& r) {
    std::lock_guard lock(mu);
    changes.emplace_back(action, r);
  });
  // Start comes after the domains and the callback are set up, so every request sees them.
  fake.Start();
  Options options;
  options.baseUrl = fake.baseUrl();
  Client client("1,token", options);

  auto domains = Call(client, "Domain.List", {});
  EXPECT_EQ(domains["status"]["code"], "1");
  ASSERT_EQ(domains["domains"].size(), 2u);
  // The fake answers the id as the number 9001 while the status code stays text, which is the
  // mixed form the client's decoders must accept.
  EXPECT_EQ(domains["domains"][0]["id"], 9001);
  EXPECT_EQ(domains["domains"][0]["name"], "example.com");

  auto created = Call(client, "Record.Create",
                      {{"domain_id", "9001"},
                       {"sub_domain", "_acme-challenge.www"},
                       {"record_type", "TXT"},
                       {"record_line", "默认"},
                       {"value", "token-digest"},
                       {"ttl", "600"}});
  ASSERT_EQ(created["status"]["code"], "1");
  // The id of the created record is kept for the removal and for checking both change notices.
  const std::string id = created["record"]["id"];

  auto listed = Call(client, "Record.List", {{"domain", "example.com"}});
  ASSERT_EQ(listed["records"].size(), 1u);
  EXPECT_EQ(listed["records"][0]["value"], "token-digest");
  EXPECT_EQ(listed["records"][0]["ttl"], "600");

  auto removed = Call(client, "Record.Remove", {{"domain", "example.com"}, {"record_id", id}});
  EXPECT_EQ(removed["status"]["code"], "1");
  EXPECT_TRUE(fake.Records().empty());
  // A zone with no records left answers code "10"; removing the same id a second time does not
  // succeed.
  EXPECT_EQ(Call(client, "Record.List", {{"domain", "example.com"}})["status"]["code"], "10");
  EXPECT_NE(Call(client, "Record.Remove",
                 {{"domain", "example.com"}, {"record_id", id}})["status"]["code"],
            "1");

  std::lock_guard lock(mu);
  // Only the create and the successful remove produce notices; the lists and the failed remove add
  // none.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].first, "Record.Create");
  EXPECT_EQ(changes[1].first, "Record.Remove");
  for (const auto& [action, r] : changes) {
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.domain, "example.com");
    EXPECT_EQ(r.name, "_acme-challenge.www");
    EXPECT_EQ(r.value, "token-digest");
  }
}

TEST(FakeDnspod, RefusesUnknownZonesAndWrongTokens) {
  FakeDnspod fake;
  fake.AddDomain("example.com");
  // Any other token is refused with code "-1".
  fake.RequireToken("1,right");
  fake.Start();
  Options options;
  options.baseUrl = fake.baseUrl();

  Client wrong("1,wrong", options);
  EXPECT_EQ(Call(wrong, "Domain.List", {})["status"]["code"], "-1");
  Client right("1,right", options);
  // A zone the fake does not hold answers "6"; a known zone with no records answers "10".
  EXPECT_EQ(Call(right, "Record.List", {{"domain", "other.org"}})["status"]["code"], "6");
  EXPECT_EQ(Call(right, "Record.List", {{"domain", "example.com"}})["status"]["code"], "10");
  // All three requests are counted, including the one refused for its token.
  EXPECT_EQ(fake.Requests().size(), 3u);
}

}  // namespace
}  // namespace dnspod
