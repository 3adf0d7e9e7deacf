/*
 * Tests ParseCommandLine: single or double dashes, values given as "=value" or as the next
 * argument, and a boolean -no-open that also takes "=false". Help flags give kHelp, while an
 * unknown flag, a missing value, a bad boolean, three dashes or an empty name give kError with a
 * message.
 */
#include "desktop/command_line.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

using Outcome = ParsedCommandLine::Outcome;

TEST(CommandLine, AcceptsBothDashStylesAndValueForms) {
  struct Case {
    std::vector<std::string> args;
    // Flags is compared as {config, storage, noOpen}.
    Flags want;
  } cases[] = {
      {{}, {"", "", false}},
      {{"-config", "a.json"}, {"a.json", "", false}},
      {{"--config=a.json", "--storage", "d"}, {"a.json", "d", false}},
      {{"-storage=", "-no-open"}, {"", "", true}},
      {{"--no-open=false", "-config", "-x"}, {"-x", "", false}},
      {{"-no-open", "rest", "-bogus"}, {"", "", true}},
      {{"--", "-bogus"}, {"", "", false}},
  };
  // E.g. "-config -x" takes "-x" as the value, and parsing stops at "rest" or "--", so the later
  // "-bogus" is never seen.
  for (const auto& c : cases) {
    auto parsed = ParseCommandLine(c.args);
    ASSERT_EQ(parsed.outcome, Outcome::kRun) << parsed.error;
    EXPECT_EQ(parsed.flags.config, c.want.config);
    EXPECT_EQ(parsed.flags.storage, c.want.storage);
    EXPECT_EQ(parsed.flags.noOpen, c.want.noOpen);
  }
}

TEST(CommandLine, HelpAndErrors) {
  EXPECT_EQ(ParseCommandLine({"-h"}).outcome, Outcome::kHelp);
  EXPECT_EQ(ParseCommandLine({"--help"}).outcome, Outcome::kHelp);
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"-bogus"}, {"-config"}, {"--no-open=maybe"}, {"---config=x"}, {"-=x"}}) {
    auto parsed = ParseCommandLine(bad);
    EXPECT_EQ(parsed.outcome, Outcome::kError) << bad[0];
    EXPECT_FALSE(parsed.error.empty());
  }
}

}  // namespace
}  // namespace desktop
