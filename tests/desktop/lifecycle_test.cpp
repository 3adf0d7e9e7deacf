// The real program's run from start-up to exit, without any outside peer:
// what it logs at start, how signals end it, and a dashboard port in use.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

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

// A listening loopback socket on a free port; the port stays taken while
// the object lives.
class TakenPort {
 public:
  // Port 0 asks the system to pick a free port, and the chosen number comes back through port_.
  TakenPort() { fd_ = testsupport::ListenLoopbackTcp(0, 1, &port_); }
  // Closing the socket frees the port, so it stays taken for exactly as long as this object is in
  // scope.
  ~TakenPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Each test gets its own temp folder. It holds the endpoints file, config.json and the data
// folder, and it is also the runtime folder, so the program's lock lands there.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Launch points the program at this file through ORADESK_ENDPOINTS.
    ASSERT_TRUE(testsupport::WriteClosedEndpoints(dir.File("endpoints.json")));
  }

  // Each call rewrites the same config.json and reuses the same data folder. Empty DISPLAY and
  // WAYLAND_DISPLAY, along with -no-open, keep the program away from any window.
  std::unique_ptr<testsupport::Program> Launch(const std::string& settings) {
    EXPECT_TRUE(base::WriteFileOwnerOnly(dir.File("config.json"), settings).ok());
    return std::make_unique<testsupport::Program>(
        ORADESK_BINARY,
        std::vector<std::string>{"-config", dir.File("config.json"), "-storage", dir.File("data"),
                                 "-no-open"},
        std::map<std::string, std::string>{{"ORADESK_ENDPOINTS", dir.File("endpoints.json")},
                                           {"XDG_RUNTIME_DIR", dir.path()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}},
        dir.path());
  }

  // This is true only for an HTTP 200 from /api/state. A refused or failed connection gives no
  // response, which counts as false.
  bool Answers(int port) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/api/state");
    return res && res->status == 200;
  }

  testsupport::TempDir dir;
};

// settings holds JSON members that are spliced in after dashboardAddr. signal is sent once the
// dashboard answers. wantsIncompleteLine says whether the log should report unfinished settings.
struct StartCase {
  const char* name;
  const char* settings;  // without the dashboard address
  int signal;
  bool wantsIncompleteLine;
};

TEST_F(LifecycleTest, StartUpLinesAndSignalsEndingTheProgramInOrder) {
  // The first two cases lack the zone, token and password, so the program should say its settings
  // are unfinished. The third case supplies them. Even with autoStart true, no case is expected to
  // log a start or a failed auto-start.
  const StartCase cases[] = {
      {"incomplete, SIGTERM", R"("autoStart":true)", SIGTERM, true},
      {"incomplete without auto-start, SIGINT", R"("autoStart":false)", SIGINT, true},
      {"complete without auto-start, SIGTERM",
       R"("autoStart":false,"zone":"example.test","subdomain":"hy","dnspodToken":"1,x",)"
       R"("password":"pw")",
       SIGTERM, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int port = testsupport::FreeLoopbackPort();
    auto program = Launch(R"({"dashboardAddr":"127.0.0.1:)" + std::to_string(port) + "\"," +
                          tc.settings + "}");
    // The wait also ends if the program exits early, so a crash at start shows up in the status
    // and stderr checks below rather than as a long hang.
    ASSERT_TRUE(Eventually([&] { return Answers(port) || !program->Running(); })) << program->Err();
    program->Signal(tc.signal);
    auto status = program->Wait(std::chrono::seconds(30));
    // No value means the program was still running after 30 s.
    ASSERT_TRUE(status.has_value()) << program->Err();
    EXPECT_EQ(*status, 0);

    // Standard error starts with where the dashboard is, then every log
    // line with its time.
    EXPECT_THAT(program->Err(), ::testing::StartsWith(
                                    "dashboard: http://127.0.0.1:" + std::to_string(port) + "\n"));
    // The leading newline means the timestamped lines come after the bare dashboard line, which
    // carries no time.
    EXPECT_THAT(program->Err(), ::testing::ContainsRegex(
                                    "\n20[0-9][0-9]-[01][0-9]-[0-3][0-9] "
                                    "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] starting vandro-desktop"));
    // log holds the messages without their times, which is why it can start with the "starting"
    // line.
    const std::string log = testsupport::LogMessages(program->Err());
    EXPECT_THAT(log, ::testing::StartsWith(
                         "starting vandro-desktop v0.3.1, config=" + dir.File("config.json") +
                         " storage=" + dir.File("data") + "\n"));
    EXPECT_THAT(log, HasSubstr("\ndashboard on http://127.0.0.1:" + std::to_string(port) + "\n"));
    if (tc.wantsIncompleteLine) {
      EXPECT_THAT(log, HasSubstr("\n配置未完成，请在 dashboard 填写后点 Start\n"));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("配置未完成")));
    }
    EXPECT_THAT(log, Not(HasSubstr("auto-start failed")));
    EXPECT_THAT(log, Not(HasSubstr("starting...")));
    // Both SIGTERM and SIGINT must end with the same two lines and exit status 0.
    EXPECT_THAT(log, ::testing::EndsWith("\nshutting down...\nstopped\n"));
  }
}

// The program must fail on its own, without any signal, exit with 1, and print the bind error
// together with a hint about the dashboardAddr setting.
TEST_F(LifecycleTest, ADashboardPortInUseIsFatal) {
  // taken lives until the end of the test, so the port stays bound for the whole run of the
  // program.
  TakenPort taken;
  const std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  auto program = Launch(R"({"dashboardAddr":")" + addr + R"("})");
  auto status = program->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(program->Err(), HasSubstr("Nimbrel服务端启动失败"));
  EXPECT_THAT(program->Err(),
              HasSubstr("dashboard listen on " + addr + ":\nlisten tcp " + addr +
                        ": bind: address already in use\n\n端口可能已被占用 — "
                        "检查是不是已经有一个进程在跑，或者改 config.json 的 dashboardAddr。"));
}

}  // namespace
