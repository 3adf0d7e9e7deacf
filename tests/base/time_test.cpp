/*
 * Checks RFC 3339 parsing against UTC formatting: offsets fold into Z, trailing zeros of the
 * fraction are trimmed, and year one counts as the zero time. Malformed texts are rejected. HTTP
 * dates are accepted only in the fixed GMT form.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Rfc3339, RoundTripsUtcWithTrimmedFraction) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"2024-02-29T23:59:58Z", "2024-02-29T23:59:58Z"},
      {"2024-02-29T23:59:58.5Z", "2024-02-29T23:59:58.5Z"},
      {"2024-02-29T23:59:58.123456789Z", "2024-02-29T23:59:58.123456789Z"},
      {"2024-02-29T23:59:58.100000000Z", "2024-02-29T23:59:58.1Z"},
      {"2024-03-01T01:59:58+02:00", "2024-02-29T23:59:58Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  // In the offset row, 01:59:58 on 1 March at +02:00 is 23:59:58 on 29 February in UTC, since 2024
  // is a leap year.
  for (const auto& c : cases) {
    auto parsed = ParseRfc3339(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(FormatRfc3339Utc(*parsed), c.canonical) << c.text;
  }
  EXPECT_TRUE(IsZero(*ParseRfc3339("0001-01-01T00:00:00Z")));
}

TEST(Rfc3339, RejectsMalformedTexts) {
  // The rows reject a date without a time, a time without a zone, month 13, an empty fraction, ten
  // fraction digits and text after the zone.
  for (const char* bad :
       {"", "2024-02-29", "2024-02-29T23:59:58", "2024-13-01T00:00:00Z", "2024-02-29T23:59:58.Z",
        "2024-02-29T23:59:58.1234567891Z", "2024-02-29T23:59:58Zjunk"}) {
    EXPECT_FALSE(ParseRfc3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(HttpDate, ParsesThePreferredFormOnly) {
  auto parsed = ParseHttpDate("Tue, 14 Nov 2023 22:13:25 GMT");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(FormatRfc3339Utc(*parsed), "2023-11-14T22:13:25Z");
  for (const char* bad : {"", "Tue, 14 Nov 2023 22:13:25", "Tue, 14 Foo 2023 22:13:25 GMT",
                          "Tue, 14 ovD 2023 22:13:25 GMT", "Tue, 31 Feb 2023 22:13:25 GMT x",
                          "Tuesday, 14-Nov-23 22:13:25 GMT", "Tue, 14 Nov 2023 25:13:25 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace base
