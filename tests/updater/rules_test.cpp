/*
 * Checks the updater's pure helpers against tables of expected results: how version strings
 * compare and split into numbers and a suffix, how an installer URL becomes a local file name, and
 * how arguments are quoted into a Windows command line.
 */
#include <gtest/gtest.h>

#include "updater/updater.h"

namespace updater {
namespace {

struct VersionCase {
  const char* a;
  const char* b;
  int want;
};

TEST(CompareVersion, OrdersReleasesByNumbersThenSuffix) {
  // The rows expect missing trailing numbers to count as zero ("1.0" equals "1.0.0"), leading
  // zeros to vanish, a release without suffix to beat "-beta", and suffixes to compare as text, so
  // "beta.10" sorts below "beta.9".
  const VersionCase cases[] = {
      {"0.3.2", "0.3.1", 1},
      {"0.3.1", "0.3.1", 0},
      {"0.3.10", "0.3.9", 1},
      {"1.0", "1.0.0", 0},
      {"0.03", "0.3", 0},
      {"1.0.0", "1.0.0-beta", 1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"1.0.0-beta.10", "1.0.0-beta.9", -1},
      {"1.0.0+build", "1.0.0", -1},
      {"1.0.0+b", "1.0.0-a", -1},
      {"1.2.x.5", "1.2", 0},
      {" \t0.3.2 \n", "0.3.1", 1},
      {"v0.4.0", "0.3.1", -1},
      {"v9", "0.0.1", -1},
      {"", "", 0},
      {"", "0", 0},
      {"1. 2 .3", "1.2.3", 0},
      {"1..2", "1", 0},  // parsing stops at the empty piece
      {"1.99999999999999999999", "1", 0},
      {"2.0-rc1", "1.9.9", 1},  // numbers decide before suffixes
  };
  // Each row also runs swapped, so a row wanting 1 needs -1 the other way and 0 must stay 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("a=\"") + c.a + "\" b=\"" + c.b + "\"");
    EXPECT_EQ(compareVersion(c.a, c.b), c.want);
    EXPECT_EQ(compareVersion(c.b, c.a), -c.want);
  }
}

TEST(SplitVersion, KeepsTheSeparatorAndStopsAtTheFirstNonNumber) {
  // The suffix keeps its leading separator, whether - or +.
  EXPECT_EQ(splitVersion("1.2.3-rc.1+b7"), (VersionParts{{1, 2, 3}, "-rc.1+b7"}));
  EXPECT_EQ(splitVersion("1.2+b"), (VersionParts{{1, 2}, "+b"}));
  // Parsing stops at the x, and the rest is dropped rather than kept as a suffix.
  EXPECT_EQ(splitVersion("1.x.3"), (VersionParts{{1}, ""}));
  // The first piece is the largest signed 64-bit value and fits; the second is one past it, so
  // parsing stops there with no suffix.
  EXPECT_EQ(splitVersion("9223372036854775807.9223372036854775808"),
            (VersionParts{{9223372036854775807LL}, ""}));
  EXPECT_EQ(splitVersion("-beta"), (VersionParts{{}, "-beta"}));
  // Whitespace alone gives no numbers and an empty suffix.
  EXPECT_EQ(splitVersion("   "), (VersionParts{}));
}

TEST(InstallerFileName, TakesTheLastSegmentAndNeverLeavesTheFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://dl.example/r/setup-0.4.0.exe", "setup-0.4.0.exe"},
      {"https://dl.example/r/", "update.exe"},
      {"setup.exe", "setup.exe"},
      {"https://dl.example/get?file=a.exe", "get_file=a.exe"},
      {"https://dl.example/..\\..\\evil.exe", ".._.._evil.exe"},
      {"https://dl.example/a:b*c\"d<e>f|g", "a_b_c_d_e_f_g"},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(installerFileName(url), want) << url;
  }
}

TEST(WindowsCommandLine, QuotesSoTheRuntimeSplitsBackTheSameArguments) {
  // An argument is quoted only when it holds a space or quote or is empty; inside quotes each
  // quote gets a backslash and a backslash run before a quote or the closing quote is doubled, so
  // back\\"quote becomes five backslashes then the quote.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"C:\\Temp\\setup.exe", "/SILENT"}, "C:\\Temp\\setup.exe /SILENT"},
      {{"C:\\Users\\Jo Doe\\AppData\\Local\\Temp\\x.exe", "/LOG=C:\\Users\\Jo Doe\\i.log"},
       "\"C:\\Users\\Jo Doe\\AppData\\Local\\Temp\\x.exe\" \"/LOG=C:\\Users\\Jo Doe\\i.log\""},
      {{"a", ""}, "a \"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"dir with space\\"}, "\"dir with space\\\\\""},
      {{"back\\\\\"quote"}, "\"back\\\\\\\\\\\"quote\""},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(windowsCommandLine(args), want);
  }
}

}  // namespace
}  // namespace updater
