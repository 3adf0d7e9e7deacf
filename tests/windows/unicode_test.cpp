// Text crossing into Windows' APIs keeps every character.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/unicode.h"
#include "support/temp_dir.h"

namespace {

// Outside every ANSI code page at once: CJK, Cyrillic, Greek and an emoji
// (a surrogate pair in UTF-16).
const std::string kName = "服务端-данные-δ-\xF0\x9F\x93\x81";

TEST(WindowsUnicode, ConversionsRoundTrip) {
  std::wstring wide = base::WideFromUtf8(kName);
  EXPECT_EQ(wide, L"服务端-данные-δ-\U0001F4C1");
  EXPECT_EQ(base::Utf8FromWide(wide), kName);
  EXPECT_EQ(base::WideFromUtf8(""), L"");
  EXPECT_EQ(base::Utf8FromWide(L""), "");
  // Broken input is replaced, not dropped or fatal.
  EXPECT_EQ(base::WideFromUtf8("a\xFF"
                               "b"),
            L"a\uFFFDb");
}

TEST(WindowsUnicode, PathsReachTheFileSystemUnchanged) {
  testsupport::TempDir dir;
  std::string folder = base::JoinPath(dir.path(), kName);
  ASSERT_TRUE(base::MakeDirs(folder).ok());
  std::string file = base::JoinPath(folder, "clients.json");
  ASSERT_TRUE(base::WriteFileAtomic(file, "{}").ok());

  // Listed through the wide API, the folder carries the exact name.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(base::PathFromUtf8(dir.path()))) {
    if (entry.path().filename().wstring() == base::WideFromUtf8(kName)) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(std::filesystem::exists(base::PathFromUtf8(file)));
  EXPECT_EQ(base::PathToUtf8(base::PathFromUtf8(file)), file);
  auto read = base::ReadFile(file);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "{}");
}

TEST(WindowsUnicode, EnvironmentIsReadInFull) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"ORADESK_TEST_VALUE", base::WideFromUtf8(kName).c_str()));
  EXPECT_EQ(base::GetEnv("ORADESK_TEST_VALUE"), kName);
  std::wstring longValue(5000, L'路');
  ASSERT_TRUE(SetEnvironmentVariableW(L"ORADESK_TEST_VALUE", longValue.c_str()));
  EXPECT_EQ(base::GetEnv("ORADESK_TEST_VALUE"), base::Utf8FromWide(longValue));
  ASSERT_TRUE(SetEnvironmentVariableW(L"ORADESK_TEST_VALUE", L""));
  EXPECT_EQ(base::GetEnv("ORADESK_TEST_VALUE"), std::string());
  ASSERT_TRUE(SetEnvironmentVariableW(L"ORADESK_TEST_VALUE", nullptr));
  EXPECT_EQ(base::GetEnv("ORADESK_TEST_VALUE"), std::nullopt);
}

}  // namespace
