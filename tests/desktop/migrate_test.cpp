/*
 * Tests for carrying settings over from an old install. A config.json only counts as configured
 * when it is over 280 bytes. MigrateConfigFromOldInstall copies the first configured candidate's
 * settings into the target, along with its data folder if it has one. It returns the folder it
 * used, or "" when nothing was copied. The tests also check that copyDir merges into existing
 * folders, stops at its first failure and does not follow folder links, and that copyFile names a
 * missing source in its error.
 */
#include "desktop/migrate.h"

#include <gtest/gtest.h>
#include <filesystem>

#include "base/files.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

class MigrateTest : public ::testing::Test {
 protected:
  // Creates the named folder under the temp dir and returns its path, so a test can put
  // config.json files into it.
  std::string Folder(const std::string& name) {
    std::string path = dir_.File(name);
    EXPECT_TRUE(base::MakeDirs(path).ok());
    return path;
  }
  static void WriteSized(const std::string& path, size_t size) {
    ASSERT_TRUE(base::WriteFileOwnerOnly(path, std::string(size, 'x')).ok());
  }
  testsupport::TempDir dir_;
};

TEST_F(MigrateTest, ConfiguredMeansMoreThan280Bytes) {
  std::string path = dir_.File("c.json");
  // A file that does not exist is not configured. The size check works out as 280 bytes giving
  // false and 281 giving true.
  EXPECT_FALSE(isConfigured(path));
  WriteSized(path, 280);
  EXPECT_FALSE(isConfigured(path));
  WriteSized(path, 281);
  EXPECT_TRUE(isConfigured(path));
}

TEST_F(MigrateTest, RealCurrentSettingsAreNeverOverwritten) {
  std::string current = Folder("current");
  std::string old = Folder("old");
  WriteSized(current + "/config.json", 281);
  WriteSized(old + "/config.json", 1000);
  // The target already holds 281 bytes, so it counts as configured. The old 1000-byte settings are
  // ignored, the call returns "", and the file stays at 281 bytes.
  EXPECT_EQ(MigrateConfigFromOldInstall(current + "/config.json", current + "/data", {old}), "");
  EXPECT_EQ(base::ReadFile(current + "/config.json")->size(), 281u);
}

TEST_F(MigrateTest, CopiesFromTheFirstConfiguredCandidateSkippingItself) {
  std::string current = Folder("current");
  std::string small = Folder("small");
  std::string real = Folder("real");
  WriteSized(current + "/config.json", 900);  // the program's own folder is a candidate too
  WriteSized(small + "/config.json", 200);
  WriteSized(real + "/config.json", 1024);
  std::string target = Folder("target") + "/config.json";
  // The "" candidate gives nothing to copy, and small's 200 bytes fall below the limit. So real,
  // at 1024 bytes, is chosen and returned, and the target ends up with its 1024 bytes.
  EXPECT_EQ(MigrateConfigFromOldInstall(target, dir_.File("data"), {"", small, real}), real);
  EXPECT_EQ(base::ReadFile(target)->size(), 1024u);
  EXPECT_FALSE(base::PathExists(dir_.File("data"))) << "no data folder in the old install";

  std::string self = current + "/config.json";
  ASSERT_TRUE(base::WriteFileOwnerOnly(self, "{}").ok());
  // The target is now the 2-byte "{}", so it can be replaced. Candidate current holds the target
  // file itself and is skipped, while small is too short, so the call returns "".
  EXPECT_EQ(MigrateConfigFromOldInstall(self, dir_.File("data2"), {current, small}), "");
}

TEST_F(MigrateTest, CopiesNestedDataFoldersOverExistingFiles) {
  std::string old = Folder("old");
  WriteSized(old + "/config.json", 500);
  ASSERT_TRUE(base::MakeDirs(old + "/data/acme/deep").ok());
  ASSERT_TRUE(base::WriteFileOwnerOnly(old + "/data/stats.json", "old-stats").ok());
  ASSERT_TRUE(base::WriteFileOwnerOnly(old + "/data/acme/deep/key.pem", "key").ok());
  std::string data = Folder("current/data");
  ASSERT_TRUE(base::WriteFileOwnerOnly(data + "/stats.json", "new-stats").ok());
  ASSERT_TRUE(base::WriteFileOwnerOnly(data + "/mine.json", "mine").ok());

  // The files from the old install overwrite ones with the same name (stats.json) and rebuild the
  // nested folders. A file found only in the target (mine.json) is left in place.
  EXPECT_EQ(MigrateConfigFromOldInstall(dir_.File("current/config.json"), data, {old}), old);
  EXPECT_EQ(*base::ReadFile(data + "/stats.json"), "old-stats");
  EXPECT_EQ(*base::ReadFile(data + "/acme/deep/key.pem"), "key");
  EXPECT_EQ(*base::ReadFile(data + "/mine.json"), "mine");
}

// A link to a folder is copied as a file, which fails and ends the walk, so
// a link back up the tree cannot copy it over and over.
TEST_F(MigrateTest, LinksToFoldersAreNotWalkedInto) {
  std::string old = Folder("old/data");
  ASSERT_TRUE(base::WriteFileOwnerOnly(old + "/a.json", "a").ok());
  std::error_code linked;
  // The loop link points at its own folder, so walking into it would find loop again without end.
  std::filesystem::create_directory_symlink(".", old + "/loop", linked);
  // Windows lets only administrators and developer-mode users make links.
  if (linked) GTEST_SKIP() << "cannot make a folder link here: " << linked.message();
  ASSERT_TRUE(base::WriteFileOwnerOnly(old + "/z.json", "z").ok());
  std::string data = dir_.File("current/data");

  EXPECT_FALSE(copyDir(old, data).ok());
  EXPECT_EQ(*base::ReadFile(data + "/a.json"), "a");
  EXPECT_FALSE(base::PathExists(data + "/loop/a.json"));
  EXPECT_FALSE(base::PathExists(data + "/z.json")) << "the first failure ends the walk";
}

TEST_F(MigrateTest, CopyFileReportsAMissingSource) {
  // The error message has to contain the missing path so that a user can see which file it was.
  auto status = copyFile(dir_.File("nope"), dir_.File("x/y"));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace desktop
