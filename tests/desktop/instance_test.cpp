// One program per user: real processes of the real binary sharing one
// runtime folder, without a display (no window is touched).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "support/closed_endpoints.h"
#include "support/log_lines.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Eventually;
using testsupport::Program;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::WriteClosedEndpoints(dir.File("endpoints.json")));
    ASSERT_TRUE(base::MakeDirs(dir.File("run")).ok());
  }

  // Each instance has its own settings and data folder; they share the
  // runtime folder (the user's session) unless told otherwise.
  std::unique_ptr<Program> Launch(const std::string& name, int port,
                                  const std::string& runtimeDir = "",
                                  std::vector<std::string> extra = {"-no-open"}) {
    const std::string folder = dir.File(name);
    EXPECT_TRUE(base::MakeDirs(folder).ok());
    EXPECT_TRUE(base::WriteFileOwnerOnly(base::JoinPath(folder, "config.json"),
                                         R"({"autoStart":false,"dashboardAddr":"127.0.0.1:)" +
                                             std::to_string(port) + "\"}")
                    .ok());
    std::vector<std::string> args{"-config", base::JoinPath(folder, "config.json"), "-storage",
                                  base::JoinPath(folder, "data")};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(
        ORADESK_BINARY, args,
        std::map<std::string, std::string>{
            {"ORADESK_ENDPOINTS", dir.File("endpoints.json")},
            {"XDG_RUNTIME_DIR", runtimeDir.empty() ? dir.File("run") : runtimeDir},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}},
        folder);
  }

  static bool Answers(int port) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/api/state");
    return res && res->status == 200;
  }

  static bool WaitUp(Program& program, int port) {
    return Eventually([&] { return Answers(port) || !program.Running(); }) && program.Running();
  }

  testsupport::TempDir dir;
};

TEST_F(InstanceTest, ASecondStartHandsOverToTheRunningOneAndEndsWithZero) {
  const int port = testsupport::FreeLoopbackPort();
  const std::string handOver =
      "already running; its dashboard: http://127.0.0.1:" + std::to_string(port) + "\n";
  const std::string noDisplay = "no display: dashboard windows are not opened, focused or closed";
  // Without a display the window steps do nothing and say so once.
  auto first = Launch("first", port, "", {});
  ASSERT_TRUE(WaitUp(*first, port)) << first->Err();
  EXPECT_TRUE(base::PathExists(dir.File("run/VandroServer_v1.lock")));

  auto second = Launch("second", port, "", {});
  ASSERT_EQ(second->Wait(std::chrono::seconds(20)), std::optional<int>(0)) << second->Err();
  EXPECT_EQ(second->Err(), noDisplay + "\n" + handOver);
  // With --no-open no window is even looked for.
  auto third = Launch("third", port);
  ASSERT_EQ(third->Wait(std::chrono::seconds(20)), std::optional<int>(0)) << third->Err();
  EXPECT_EQ(third->Err(), handOver);

  const std::string log = testsupport::LogMessages(first->Err());
  EXPECT_THAT(log, HasSubstr(noDisplay + "\n"));
  EXPECT_EQ(log.find(noDisplay), log.rfind(noDisplay)) << log;
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(Answers(port));

  // Once the first has ended in order its guard is free again.
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(std::chrono::seconds(30)), std::optional<int>(0));
  auto after = Launch("after", port);
  EXPECT_TRUE(WaitUp(*after, port)) << after->Err();
}

TEST_F(InstanceTest, WithoutARuntimeFolderTheLockLivesInTheDataFolder) {
  const int port = testsupport::FreeLoopbackPort();
  auto first = Launch("first", port, dir.File("missing"));
  ASSERT_TRUE(WaitUp(*first, port)) << first->Err();
  EXPECT_TRUE(base::PathExists(dir.File("first/data/VandroServer_v1.lock")));
}

TEST_F(InstanceTest, ALockLeftByAKilledProcessDoesNotBlock) {
  const int port = testsupport::FreeLoopbackPort();
  auto first = Launch("first", port);
  ASSERT_TRUE(WaitUp(*first, port)) << first->Err();
  first->Signal(SIGKILL);
  first->Wait(std::chrono::seconds(10));

  auto second = Launch("second", port);
  ASSERT_TRUE(WaitUp(*second, port)) << second->Err();
  EXPECT_THAT(second->Err(), Not(HasSubstr("already running")));
}

TEST_F(InstanceTest, AHolderWhoseDashboardHangsIsClearedButNothingElse) {
  const int port = testsupport::FreeLoopbackPort();
  auto hung = Launch("hung", port);
  ASSERT_TRUE(WaitUp(*hung, port)) << hung->Err();
  // The same program under another user session's lock: not a holder of
  // ours, so it must survive the clean-up.
  const int otherPort = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(base::MakeDirs(dir.File("other-run")).ok());
  auto other = Launch("other", otherPort, dir.File("other-run"));
  ASSERT_TRUE(WaitUp(*other, otherPort)) << other->Err();

  // Stopped, it still holds the lock and its port, but answers nothing.
  hung->Signal(SIGSTOP);
  auto next = Launch("next", port);
  ASSERT_TRUE(Eventually([&] { return !hung->Running(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUp(*next, port)) << next->Err();
  EXPECT_TRUE(other->Running());
  EXPECT_TRUE(Answers(otherPort));
  EXPECT_THAT(testsupport::LogMessages(next->Err()), HasSubstr("dashboard on http://127.0.0.1:"));

  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(std::chrono::seconds(30)), std::optional<int>(0));
}

}  // namespace
