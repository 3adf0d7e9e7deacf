// The Windows program under wine, driven from this side by the same peers
// as the Linux program's whole-program test (pebble, the fake services, the
// quic-go client), with its settings and data in folders whose names only
// the wide Windows calls can carry.
#include <filesystem>
#include <map>
#include <sstream>

#include "desktop/config.h"
#include "support/log_lines.h"
#include "support/udp_echo.h"
#include "whole_program_fixture.h"
#include "wine_session.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Eventually;
using wholeprogram::kPassword;
using wholeprogram::TcpEcho;

class WindowsProgramTest : public wholeprogram::WholeProgramTest {
 protected:
  WindowsProgramTest() { std::filesystem::create_directories(dir.File("服务端设置")); }

  std::string ConfigPath() const override { return dir.File("服务端设置/config.json"); }
  std::string DataPath() const override { return dir.File("服务端数据"); }

  // wine maps the Linux paths onto its Z: drive, and the program runs with
  // a display because its tray and session-end windows are real windows.
  std::unique_ptr<testsupport::Program> Launch() override { return LaunchWithStorage(DataPath()); }

  // The test's own display and wine prefix; constructed after `dir`, which
  // holds the prefix, and ended before it.
  wholeprogram::WineSession wine{dir.File("wine-prefix")};

  std::unique_ptr<testsupport::Program> LaunchWithStorage(const std::string& storage,
                                                          const std::string& wineDebug = "-all") {
    return std::make_unique<testsupport::Program>(
        WINE_RUN,
        std::vector<std::string>{WINDOWS_PROGRAM, "-config", ConfigPath(), "-storage", storage,
                                 "-no-open"},
        // wine reads Linux file names in the locale's character set.
        wine.Env({{"ORADESK_ENDPOINTS", dir.File("endpoints.json")},
                  {"LC_ALL", "C.UTF-8"},
                  {"WINEDEBUG", wineDebug}}),
        dir.path());
  }

  // The program with the test's own settings (a free dashboard port, no
  // start of its own), configured and its service running.
  std::unique_ptr<testsupport::Program> LaunchRunning() {
    EXPECT_TRUE(base::WriteFileOwnerOnly(ConfigPath(), R"({"dashboardAddr":"127.0.0.1:)" +
                                                           std::to_string(dashPort) +
                                                           R"(","autoStart":false})")
                    .ok());
    auto program = LaunchAndConfigure();
    if (HasFailure()) return program;
    base::json::Json state = StartAndSettle(std::chrono::seconds(120));
    EXPECT_EQ(state["state"], "running") << state.dump() << Logs();
    return program;
  }

  std::vector<std::string> ClientArgs() const {
    return {"-server",   "127.0.0.1:" + std::to_string(udpPort),
            "-sni",      "hy.example.test",
            "-ca",       dir.File("root.pem"),
            "-password", kPassword,
            "-timeout",  "50s"};
  }

  void RelayTcp(size_t bytes) {
    TcpEcho echo;
    auto args = ClientArgs();
    args.insert(args.end(), {"tcp-echo", echo.addr(), std::to_string(bytes)});
    auto tcp = testsupport::RunProcess(HY2CLIENT_BIN, args);
    ASSERT_EQ(tcp.exitCode, 0) << tcp.out << tcp.err << Logs();
    EXPECT_THAT(tcp.out, HasSubstr("\"ok\":true"));
  }

  // The shutdown ran, and the counters and the client's session reached
  // their files.
  void ExpectSavedRecords(testsupport::Program& program, long long bytesUp) {
    const std::string err = testsupport::LogMessages(program.Err());
    EXPECT_THAT(err, HasSubstr("\nshutting down...\n"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("sekrit")));
    auto statsText = base::ReadFile(DataPath() + "/stats.json");
    ASSERT_TRUE(statsText.ok()) << err;
    auto stats = base::json::Parse(*statsText);
    ASSERT_TRUE(stats.ok()) << *statsText;
    EXPECT_GE((*stats)["bytesUp"].get<long long>(), bytesUp);
    auto clients = base::ReadFile(DataPath() + "/clients.json");
    ASSERT_TRUE(clients.ok()) << err;
    EXPECT_THAT(*clients, HasSubstr("127.0.0.1"));
  }

  // As above, after the orderly way out of a quit, which waits for the
  // services to stop.
  void ExpectOrderlyEndWithSavedRecords(testsupport::Program& program, long long bytesUp) {
    EXPECT_THAT(testsupport::LogMessages(program.Err()), HasSubstr("\nstopped\n"));
    ExpectSavedRecords(program, bytesUp);
  }

  // Quits over the API and expects the orderly way out.
  void QuitAndExpectSuccess(testsupport::Program& program, int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(40));
    auto quit = client.Post("/api/quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 204);
    auto exitCode = program.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(exitCode.has_value()) << program.Err();
    EXPECT_EQ(*exitCode, 0) << program.Err();
  }
};

TEST_F(WindowsProgramTest, FirstRunThenProxyThroughTheWindowsProgramAndAnOrderlyQuit) {
  // A first run writes the default settings and serves the dashboard on its
  // default address.
  std::filesystem::remove(ConfigPath());
  {
    auto program = Launch();
    httplib::Client dashboard("127.0.0.1", 8088);
    std::string app;
    ASSERT_TRUE(Eventually(
        [&] {
          auto state = dashboard.Get("/api/state");
          if (state && state->status == 200) app = state->get_header_value("X-App");
          return !app.empty() || !program->Running();
        },
        std::chrono::seconds(120)))
        << program->Err();
    ASSERT_TRUE(program->Running()) << program->Err();
    EXPECT_EQ(app, "vandro-server");
    ASSERT_TRUE(desktop::SaveConfig(dir.File("defaults.json"), desktop::Config()).ok());
    EXPECT_EQ(*base::ReadFile(ConfigPath()), *base::ReadFile(dir.File("defaults.json")));
    EXPECT_TRUE(std::filesystem::is_directory(DataPath()));
    QuitAndExpectSuccess(*program, 8088);
  }

  auto program = LaunchRunning();
  ASSERT_FALSE(HasFailure());
  RelayTcp(30000000);

  // Larger than one datagram: the client fragments it, the server puts it
  // back together and the reply comes back in fragments too.
  testsupport::UdpEcho udpEcho;
  auto udpArgs = ClientArgs();
  udpArgs.insert(udpArgs.end(), {"udp-echo", udpEcho.addr(), "4000"});
  auto udp = testsupport::RunProcess(HY2CLIENT_BIN, udpArgs);
  ASSERT_EQ(udp.exitCode, 0) << udp.out << udp.err << Logs();
  EXPECT_THAT(udp.out, HasSubstr("\"ok\":true"));

  QuitAndExpectSuccess(*program, dashPort);
  ExpectOrderlyEndWithSavedRecords(*program, 30000000);
}

// A program that cannot start says why in an error box, since a Windows
// program has no console to write to; wine traces the box's text.
TEST_F(WindowsProgramTest, AStartFailureIsShownInAnErrorBox) {
  ASSERT_TRUE(base::WriteFileOwnerOnly(dir.File("blocker"), "a file, not a folder").ok());
  auto program = LaunchWithStorage(dir.File("blocker/data"), "-all,+msgbox");
  const std::string shown = "msgbox:MSGBOX_OnInit L\"create storage: mkdir ";
  ASSERT_TRUE(Eventually([&] { return program->Err().find(shown) != std::string::npos; },
                         std::chrono::seconds(120)))
      << program->Err();
  // The box waits for the user; the program has done nothing else meanwhile.
  EXPECT_TRUE(program->Running());
  EXPECT_THAT(program->Err(), ::testing::Not(HasSubstr("dashboard on ")));
}

// The elevated step behind "允许通过防火墙" adds one inbound rule for the
// program and the port through the firewall's COM objects. wine's keep
// nothing but trace each call with its value, which shows what was asked.
TEST_F(WindowsProgramTest, TheFirewallStepAsksForOneInboundUdpRuleForTheProgramAndPort) {
  auto step = testsupport::RunProcess(
      WINE_RUN, {WINDOWS_PROGRAM, "--allow-firewall", "36712"},
      wine.Env({{"WINEDEBUG", "-all,fixme+hnetcfg"}, {"LC_ALL", "C.UTF-8"}}));
  ASSERT_EQ(step.exitCode, 0) << step.err;
  // "...:fixme:hnetcfg:netfw_rule_put_Protocol 00000000010F8B00, 17"
  std::map<std::string, std::string> calls;
  std::istringstream lines(step.err);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("hnetcfg:");
    if (at == std::string::npos) continue;
    std::string call = line.substr(at + 8, line.find(' ', at) - at - 8);
    auto comma = line.find(", ", at);
    calls[call] = comma == std::string::npos ? "" : line.substr(comma + 2);
  }
  const std::pair<const char*, const char*> expected[] = {
      {"netfw_rule_put_Name", R"x(L"Nimbrel\670d\52a1\7aef (UDP)")x"},  // 服务端
      {"netfw_rule_put_Protocol", "17"},                                // UDP
      {"netfw_rule_put_LocalPorts", R"(L"36712")"},
      {"netfw_rule_put_Direction", "1"},  // inbound
      {"netfw_rule_put_Action", "1"},     // allow
      {"netfw_rule_put_Enabled", "0xffffffff"},
  };
  for (const auto& [call, value] : expected) {
    ASSERT_TRUE(calls.count(call)) << call << " was not made:\n" << step.err;
    EXPECT_EQ(calls[call], value) << call;
  }
  EXPECT_THAT(calls["netfw_rule_put_ApplicationName"], ::testing::EndsWith(R"(oradesk.exe")"));
  EXPECT_TRUE(calls.count("netfw_rules_Add")) << step.err;
}

// Logging off or shutting down asks every program's windows whether the
// session may end and then tells them it does; wine's end of session sends
// the same two messages. Windows ends the program seconds later, so the
// files come first and the network clean-up gets what is left; the program
// ends itself, with success.
TEST_F(WindowsProgramTest, EndOfTheSessionSavesCountersAndClients) {
  auto program = LaunchRunning();
  ASSERT_FALSE(HasFailure());
  RelayTcp(1000000);

  auto end = testsupport::RunProcess(WINE_RUN, {"wineboot", "--end-session"}, wine.Env());
  EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
  auto exitCode = program->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(exitCode.has_value()) << program->Err();
  EXPECT_EQ(*exitCode, 0) << program->Err();
  ExpectSavedRecords(*program, 1000000);
}

}  // namespace
