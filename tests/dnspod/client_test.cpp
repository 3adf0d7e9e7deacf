/*
 * Checks two parts of the DNSPod client: Redact, which hides a login token in text, and the
 * decoders that turn answer bodies into results. A token has the form "id,secret". Redact replaces
 * the whole token and every copy of its secret with "***", but leaves the id alone. The decoders
 * accept record and domain ids sent as text or as numbers. Every other member must be text, and a
 * wrong type fails with a message that names the field and the type it has.
 */
#include "dnspod/client.h"

#include <gtest/gtest.h>

#include <string>

namespace dnspod {
namespace {

TEST(DnspodRedact, BlotsTheTokenAndItsSecretWhateverTheirLength) {
  struct Case {
    // token is what Redact is given and want is the exact text expected back; the secret is
    // blotted at any length, even one character as in "x marks x".
    std::string token, text, want;
  } cases[] = {
      {"123456,abcdefgh", "token 123456,abcdefgh and abcdefgh", "token *** and ***"},
      {"1,ab", "login 1,ab failed: ab", "login *** failed: ***"},
      {"1,x", "x marks x", "*** marks ***"},
      // The id alone is no secret.
      {"123456,abcdefgh", "id 123456", "id 123456"},
      {"123456,", "token 123456, id 123456", "token *** id 123456"},
      {"nocomma", "nocomma here", "*** here"},
      {"", "nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    // Each failure is labelled with its token and text, so a table row that goes wrong can be
    // found.
    SCOPED_TRACE(c.token + " / " + c.text);
    EXPECT_EQ(Redact(c.text, c.token), c.want);
  }
}

TEST(DnspodDecode, RecordIdsMayBeTextOrNumberOtherMembersMustBeText) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantId;  // "" with wantError
    std::string wantError;
  } changes[] = {
      {"create answer, id as text", R"({"status":{"code":"1"},"record":{"id":"16894439"}})",
       "16894439", ""},
      {"modify answer, id as number",
       R"({"status":{"code":"1"},"record":{"id":16894439,"value":"2001:db8::1"}})", "16894439", ""},
      {"no record", R"({"status":{"code":"104","message":"Record exists"}})", "", ""},
      {"status code as number", R"({"status":{"code":1}})", "",
       "json: cannot unmarshal number into field dnspodStatus.code of type string"},
      {"id as bool", R"({"status":{"code":"1"},"record":{"id":true}})", "",
       "json: cannot unmarshal bool into field dnspodRecord.id of type string"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto answer = DecodeChange(c.body);
    // An error row must fail with exactly this message; the id check is skipped for it.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    // The "no record" row has status 104 and no record member, yet it still decodes without error
    // and gives an empty recordId.
    EXPECT_EQ(answer->recordId, c.wantId);
  }

  // Domain ids come out as text either way: 9001 gives "9001" and "77" stays "77".
  auto domains = DecodeDomainList(
      R"({"status":{"code":"1"},"domains":[{"id":9001,"name":"example.com"},{"id":"77","name":"example.net"}]})");
  ASSERT_TRUE(domains.ok()) << domains.error().message();
  ASSERT_EQ(domains->domains.size(), 2u);
  EXPECT_EQ(domains->domains[0].id, "9001");
  EXPECT_EQ(domains->domains[1].id, "77");
  EXPECT_EQ(domains->domains[1].name, "example.net");

  // Record.List sends every member as text; anything else is a broken answer.
  auto list = DecodeList(R"({"status":{"code":"1"},"records":[{"id":7,"name":"home"}]})");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(),
            "json: cannot unmarshal number into field dnspodRecord.id of type string");
}

}  // namespace
}  // namespace dnspod
