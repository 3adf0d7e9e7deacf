// Runs the real program to check what an operator sees at start-up: exit
// statuses, the first-run settings file, fatal texts and the migration.
#include <gtest/gtest.h>

#include <filesystem>

#include <csignal>

#include "base/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::RunProcess;

class StartupTest : public ::testing::Test {
 protected:
  // Launches the program with no desktop session and with the Windows folder variables empty,
  // using the temp dir as working directory, and waits for it to exit. emplace keeps any value the
  // caller already put in env, so a test can still point LocalAppData at an old install.
  testsupport::ProcessResult Run(std::vector<std::string> args,
                                 std::map<std::string, std::string> env = {}) {
    // No desktop session: the fatal box goes to stderr only.
    env.emplace("XDG_RUNTIME_DIR", dir_.path());
    env.emplace("DISPLAY", "");
    env.emplace("WAYLAND_DISPLAY", "");
    for (const char* var : {"LocalAppData", "ProgramFiles", "ProgramFiles(x86)"})
      env.emplace(var, "");
    return RunProcess(ORADESK_BINARY, args, env, dir_.path());
  }
  // A start that gets past the settings keeps running; SIGTERM once the
  // settings file is in place ends it the orderly way.
  testsupport::ProcessResult RunAndStop(std::vector<std::string> args,
                                        std::map<std::string, std::string> env = {}) {
    env.emplace("XDG_RUNTIME_DIR", dir_.path());
    env.emplace("DISPLAY", "");
    env.emplace("WAYLAND_DISPLAY", "");
    for (const char* var : {"LocalAppData", "ProgramFiles", "ProgramFiles(x86)"})
      env.emplace(var, "");
    testsupport::Program program(ORADESK_BINARY, args, env, dir_.path());
    // Waits until the first-run file appears or the program ends on its own. The result is not
    // checked, so a start that never writes the file still gets signalled.
    testsupport::Eventually([&] { return base::PathExists(Config()) || !program.Running(); });
    program.Signal(SIGTERM);
    testsupport::ProcessResult result;
    // A program still running after 30 seconds reports -1.
    result.exitCode = program.Wait(std::chrono::seconds(30)).value_or(-1);
    result.out = program.Out();
    result.err = program.Err();
    return result;
  }
  // Both paths lie inside the test's own temp dir, so each test starts without settings or
  // storage.
  std::string Config() const { return dir_.File("config.json"); }
  std::string Data() const { return dir_.File("data"); }

  testsupport::TempDir dir_;
};

TEST_F(StartupTest, FirstRunWritesDefaultsAndExitsZero) {
  // Mixes the "--config" and "-storage=" forms, so both flag spellings must be accepted.
  auto r = RunAndStop({"--config", Config(), "-storage=" + Data()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto text = base::ReadFile(Config());
  ASSERT_TRUE(text.ok());
  // The file ends at its closing brace, with no trailing newline.
  EXPECT_EQ(text->back(), '}');
  EXPECT_NE(text->find("\"listen\": \"[::]:36712\""), std::string::npos);
  EXPECT_NE(text->find("\"autoStart\": true"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(Data()));
  // Storage is created readable only by its owner: rwx for the owner, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(Data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StartupTest, BadSettingsFilesEndWithTheLoadConfigBox) {
  // An empty file, a JSON value that is not an object, and a listen address given as a number each
  // fail to load.
  for (const char* content : {"", "[1]", R"({"listen": 36712})"}) {
    ASSERT_TRUE(base::WriteFileOwnerOnly(Config(), content).ok());
    auto r = Run({"-config", Config(), "-storage", Data()});
    EXPECT_EQ(r.exitCode, 1) << content;
    EXPECT_NE(r.err.find("Nimbrel服务端启动失败"), std::string::npos) << r.err;
    // The box names the settings path, then a newline, then the parse error.
    EXPECT_NE(r.err.find("load config " + Config() + ":\n"), std::string::npos) << r.err;
    auto after = base::ReadFile(Config());
    EXPECT_EQ(*after, content) << "a bad file must be left as it was";
  }
}

TEST_F(StartupTest, StorageThatCannotBeCreatedIsFatal) {
  ASSERT_TRUE(base::WriteFileOwnerOnly(dir_.File("blocker"), "x").ok());
  // blocker is a regular file, so no directory can be made beneath it.
  auto r = Run({"-config", Config(), "-storage", dir_.File("blocker/data")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("create storage: "), std::string::npos) << r.err;
}

TEST_F(StartupTest, CommandLineExitStatuses) {
  // Help goes to stdout and exits 0. An unknown flag prints usage to stderr and exits 2. Neither
  // run writes settings.
  auto help = Run({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("don't open browser on start"), std::string::npos);
  auto bad = Run({"--bogus"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("Usage of"), std::string::npos);
  EXPECT_FALSE(base::PathExists(Config()));
}

TEST_F(StartupTest, MigratesSettingsAndDataFromAnOlderInstall) {
  // The older install sits under LocalAppData/Programs, and the run below points LocalAppData at
  // this temp dir.
  std::string old = dir_.File("local/Programs/Vandro服务端");
  std::string settings =
      R"({"zone":"example.org","subdomain":"hy","dashboardAddr":"127.0.0.1:0","password":")" +
      std::string(300, 'p') + "\"}";
  // With a 300-character password a truncated copy would not compare equal. Port 0 for the
  // dashboard avoids a clash with any fixed port.
  ASSERT_TRUE(base::MakeDirs(old + "/data/acme").ok());
  ASSERT_TRUE(base::WriteFileOwnerOnly(old + "/config.json", settings).ok());
  ASSERT_TRUE(base::WriteFileOwnerOnly(old + "/data/acme/cert.pem", "pem").ok());

  auto r =
      RunAndStop({"-config", Config(), "-storage", Data()}, {{"LocalAppData", dir_.File("local")}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Settings are copied byte for byte, and the data tree keeps its layout, certificate included.
  EXPECT_EQ(*base::ReadFile(Config()), settings);
  EXPECT_EQ(*base::ReadFile(Data() + "/acme/cert.pem"), "pem");
}

}  // namespace
