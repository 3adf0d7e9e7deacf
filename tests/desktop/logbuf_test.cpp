/*
 * Tests for the LogBuf ring. They check that it keeps only its newest lines in order, and that
 * Snapshot returns either the entries strictly newer than a given time or no list at all when
 * there are none. They also check that a time sent back as RFC 3339 text selects the same entries,
 * that Addf formats printf-style, and how an entry is written as JSON.
 */
#include "desktop/logbuf.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"

namespace desktop {
namespace {

TEST(LogBuf, KeepsTheNewestMaxLinesInOrder) {
  LogBuf ring(500);
  // With a limit of 500, the 501st Add pushes out the oldest entry, so only m1 through m500
  // remain.
  for (int i = 0; i < 501; ++i) ring.Add("m" + std::to_string(i));
  auto all = ring.Snapshot(base::kZeroTime);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 500u);
  EXPECT_EQ(all->front().Msg, "m1");
  EXPECT_EQ(all->back().Msg, "m500");
}

TEST(LogBuf, SinceSelectsStrictlyNewerEntriesOrNoList) {
  LogBuf ring;
  // An empty ring asked from the zero time gives an empty list, written as "[]". That differs from
  // the "null" below, which means there was nothing newer than the time given.
  EXPECT_EQ(base::json::DumpCompact(ToJson(ring.Snapshot(base::kZeroTime))), "[]");
  ring.Add("first\nsecond line");
  auto all = ring.Snapshot(base::kZeroTime);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Msg, "first\nsecond line");

  base::Time newest = all->back().Time;
  EXPECT_FALSE(ring.Snapshot(newest).has_value());
  EXPECT_EQ(base::json::DumpCompact(ToJson(ring.Snapshot(newest))), "null");
  EXPECT_EQ(ring.Snapshot(newest - std::chrono::hours(1))->size(), 1u);

  // The dashboard sends back the text it was given; it must select the same.
  auto parsed = base::ParseRfc3339(base::FormatRfc3339(newest));
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(ring.Snapshot(*parsed).has_value());
  // The pause makes sure "later" gets a time strictly after the parsed one, so the strictly-newer
  // check can select it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ring.Add("later");
  auto newer = ring.Snapshot(*parsed);
  ASSERT_TRUE(newer.has_value());
  ASSERT_EQ(newer->size(), 1u);
  EXPECT_EQ(newer->front().Msg, "later");
}

TEST(LogBuf, AddfFormatsPrintfStyle) {
  LogBuf ring;
  ring.Addf("listening on UDP %s as %s (%d)", "[::]:1", "a.example.org", 7);
  EXPECT_EQ(ring.Snapshot(base::kZeroTime)->front().Msg,
            "listening on UDP [::]:1 as a.example.org (7)");
}

TEST(LogBuf, EntryJsonHasBothKeys) {
  LogEntry e{*base::ParseRfc3339("2024-01-02T03:04:05.5Z"), "x<y"};
  auto text = base::json::DumpCompact(ToJson(e));
  EXPECT_NE(text.find(R"("m":"x\u003cy")"), std::string::npos) << text;
  EXPECT_EQ(text.rfind(R"({"t":")", 0), 0u) << text;
}

}  // namespace
}  // namespace desktop
