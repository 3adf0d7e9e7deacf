/*
 * Tests for the JSON settings file and for two helpers on Config: Validate, which lists what is
 * missing or malformed, and FQDN, which joins the subdomain and the zone. ConfigFileTest gives
 * each test its own temporary directory, and its Write helper puts exact text into config.json, so
 * each loader case reads only what it wrote. Many checks compare against a default-constructed
 * Config, which pins down that keys that are absent or null keep those defaults rather than
 * becoming empty. The save test fixes the exact output text and the file mode, then reloads the
 * file to check the round trip.
 */
#include "desktop/config.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  // Always writes to the same config.json, so a second call in one test replaces the first file.
  // It uses EXPECT rather than ASSERT, so the path is still returned and the test goes on to the
  // loader even if the write failed.
  std::string Write(const std::string& content) {
    std::string path = dir_.File("config.json");
    EXPECT_TRUE(base::WriteFileOwnerOnly(path, content).ok());
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(ConfigFileTest, MissingFileGivesDefaults) {
  auto loaded = LoadConfig(dir_.File("absent.json"));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Listen, "[::]:36712");
  EXPECT_EQ(loaded->DashboardAddr, "127.0.0.1:8088");
  EXPECT_TRUE(loaded->AutoStart);
  // A missing file is not an error: the result equals a default-constructed Config field for
  // field.
  EXPECT_EQ(*loaded, Config());
}

TEST_F(ConfigFileTest, PresentKeysReplaceDefaultsOthersKeepThem) {
  // "AUTOSTART" in upper case still turns AutoStart off, so key matching ignores case. The null
  // "listen" leaves the default "[::]:36712" in place.
  auto loaded = LoadConfig(Write(R"({"zone":"example.org","AUTOSTART":false,"listen":null})"));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Zone, "example.org");
  EXPECT_FALSE(loaded->AutoStart);
  EXPECT_EQ(loaded->Listen, "[::]:36712");
  EXPECT_EQ(loaded->DashboardAddr, "127.0.0.1:8088");
}

TEST_F(ConfigFileTest, NullDocumentKeepsEveryDefault) {
  // A document that is only null is accepted and changes nothing.
  auto loaded = LoadConfig(Write("null"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, Config());
}

TEST_F(ConfigFileTest, ByteOrderMarkIsIgnored) {
  // The leading byte order mark is skipped before parsing, so the zone is still read.
  auto loaded = LoadConfig(Write("\xEF\xBB\xBF{\"zone\":\"example.org\"}"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Zone, "example.org");
}

TEST_F(ConfigFileTest, UndecodableFilesAreErrors) {
  // Each of these must fail: empty text, an array, a number where a string belongs, trailing text
  // after the object, and an unclosed object.
  for (const char* content : {"", "[]", R"({"listen":36712})", R"({"zone":"a"} x)", "{"}) {
    EXPECT_FALSE(LoadConfig(Write(content)).ok()) << content;
  }
}

TEST_F(ConfigFileTest, SaveWritesAllKeysInOrderOwnerOnlyAndRoundTrips) {
  Config c;
  c.Password = "a&b<c>";
  std::string path = dir_.File("config.json");
  ASSERT_TRUE(SaveConfig(path, c).ok());
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"subdomain\": \"\",\n  \"zone\": \"\",\n  \"email\": \"\",\n"
            "  \"dnspodToken\": \"\",\n  \"password\": \"a\\u0026b\\u003cc\\u003e\",\n"
            "  \"listen\": \"[::]:36712\",\n  \"masqURL\": \"\",\n  \"acmeStaging\": false,\n"
            "  \"dashboardAddr\": \"127.0.0.1:8088\",\n  \"autoStart\": true,\n"
            "  \"upnpPinhole\": true,\n  \"allowLan\": false\n}");
  // The saved file is owner-read/write only, and no "<path>.tmp" file is left next to it.
  EXPECT_TRUE(testsupport::HasMode(path, 0600));
  EXPECT_FALSE(base::PathExists(path + ".tmp"));
  auto back = LoadConfig(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Password, "a&b<c>");
}

TEST_F(ConfigFileTest, LaterSettingsTakeTheirDefaultsInOlderFiles) {
  // A file from before these settings existed: the router pinhole stays on,
  // the owner's network stays out of the proxy clients' reach.
  auto older = LoadConfig(Write(R"({"zone":"example.org","autoStart":false})"));
  ASSERT_TRUE(older.ok());
  EXPECT_TRUE(older->UPnPPinhole);
  EXPECT_FALSE(older->AllowLan);
  auto changed = LoadConfig(Write(R"({"upnpPinhole":false,"allowLan":true})"));
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(changed->UPnPPinhole);
  EXPECT_TRUE(changed->AllowLan);
  // A key with the wrong type fails the whole load rather than falling back to the default.
  EXPECT_FALSE(LoadConfig(Write(R"({"allowLan":"yes"})")).ok());
}

TEST(ConfigValidate, ReportsEveryProblemInOrder) {
  Config empty = EmptyConfig();
  auto problems = empty.Validate();
  // EmptyConfig has every field blank, so all five problems appear in this fixed order. Config()
  // reports one fewer because its default listen address is set.
  ASSERT_EQ(problems.size(), 5u);
  EXPECT_EQ(problems[0], "缺少 zone（你在 DNSPod 里的主域名，例如 example.com）");
  EXPECT_EQ(problems[1], "缺少 subdomain（例如 hy；用 @ 表示主域名根）");
  EXPECT_EQ(problems[2], "缺少 DNSPod API token（格式 ID,Secret）");
  EXPECT_EQ(problems[3], "缺少代理密码");
  EXPECT_EQ(problems[4], "缺少 listen 地址（例如 [::]:36712）");
  EXPECT_EQ(Config().Validate().size(), 4u);

  Config c;
  c.Zone = "example.org";
  // A single space counts as a subdomain that is present. A token without a comma gets only the
  // format error, and "," alone passes, so the format check only looks for a comma.
  c.Subdomain = " ";
  c.Password = "p";
  c.DNSPodToken = "12345secret";
  EXPECT_EQ(c.Validate(), std::vector<std::string>{"DNSPod token 格式错误，应为 ID,Secret"});
  c.DNSPodToken = ",";
  EXPECT_TRUE(c.Validate().empty());
}

TEST(ConfigFQDN, JoinsSubdomainAndZone) {
  struct Case {
    const char* sub;
    const char* zone;
    const char* want;
  } cases[] = {
      {"@", "example.org", "example.org"},       {"", "example.org", "example.org"},
      {"hy", "example.org", "hy.example.org"},   {"a.b", "example.org", "a.b.example.org"},
      {"HY", "Example.org.", "HY.Example.org."},
  };
  // "@" and "" both give the bare zone. Letter case and a trailing dot pass through unchanged.
  for (const auto& c : cases) {
    Config config;
    config.Subdomain = c.sub;
    config.Zone = c.zone;
    EXPECT_EQ(config.FQDN(), c.want) << c.sub;
  }
}

}  // namespace
}  // namespace desktop
