/*
 * Tests the JSON helpers through a small Sample struct. Decoding runs ParseObject and then one
 * ObjectReader chain whose Field calls fill the struct, with status() giving the outcome. Encoding
 * checks that OrderedJson keeps insertion order and escapes markup characters in both indented and
 * compact output.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct Sample {
  std::string name = "default";
  bool flag = true;
  int count = 7;
};

// When the parse fails, the error is returned before any field is read, so `out` keeps every
// default.
Status Decode(std::string_view text, Sample& out) {
  auto parsed = ParseObject(text, "Sample");
  if (!parsed.ok()) return parsed.error();
  return ObjectReader(*parsed, "Sample")
      .Field("name", out.name)
      .Field("flag", out.flag)
      .Field("count", out.count)
      .status();
}

TEST(JsonDecode, KeysMatchExactlyThenCaseInsensitively) {
  Sample s;
  // Both the exact "name" and the uppercase "NAME" are present, and the exact key wins. "FLAG" has
  // no exact twin, so it is matched case-insensitively.
  ASSERT_TRUE(Decode(R"({"NAME":"upper","name":"exact","FLAG":false})", s).ok());
  EXPECT_EQ(s.name, "exact");
  EXPECT_FALSE(s.flag);
  EXPECT_EQ(s.count, 7);
}

TEST(JsonDecode, NullAndAbsentKeepDefaultsUnknownIgnored) {
  Sample s;
  ASSERT_TRUE(Decode(R"({"name":null,"other":[1,2]})", s).ok());
  EXPECT_EQ(s.name, "default");
  EXPECT_TRUE(s.flag);
}

TEST(JsonDecode, RejectsWrongTypesTrailingDataAndNonObjects) {
  // The cases cover a string field given a number, a fraction for an int, a string for a bool, a
  // second object after the first, empty text, an array and a count beyond int's range. Each must
  // fail.
  for (std::string_view bad : {R"({"name":5})", R"({"count":1.5})", R"({"flag":"yes"})", R"({} {})",
                               "", "[]", R"({"count":99999999999})"}) {
    Sample s;
    EXPECT_FALSE(Decode(bad, s).ok()) << bad;
  }
}

TEST(JsonEncode, EscapesMarkupKeepsOrderAndIndents) {
  OrderedJson j;
  j["z"] = "a<b>&c";
  j["a"] = 1;
  EXPECT_EQ(DumpIndented(j), "{\n  \"z\": \"a\\u003cb\\u003e\\u0026c\",\n  \"a\": 1\n}");
  EXPECT_EQ(DumpCompact(j), R"({"z":"a\u003cb\u003e\u0026c","a":1})");
}

}  // namespace
}  // namespace base::json
