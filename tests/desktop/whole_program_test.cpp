// The real program, built with the endpoint overrides, against real local
// peers (whole_program_fixture.h). Everything is driven over the dashboard
// API the way the page drives it.
#include <csignal>
#include <filesystem>

#include "desktop/share.h"
#include "support/log_lines.h"
#include "whole_program_fixture.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Eventually;
using wholeprogram::kPassword;
using wholeprogram::TcpEcho;
using wholeprogram::WholeProgramTest;

// Runs one program through its whole life. It starts stopped with no settings, then the form is
// saved and a certificate issued. Traffic is relayed with explicit flags and then with the share
// link, and the counters are read back. A forced DNS pass and a re-issue follow, then a quit over
// the API, after which the logs and files are checked for leaked secrets.
TEST_F(WholeProgramTest, FromEmptyFormToRunningProxyAndBackToAnOrderlyQuit) {
  auto launched = Launch();
  testsupport::Program& program = *launched;
  // The wait ends when the dashboard answers or the program dies early; if it died, stderr tells
  // why.
  ASSERT_TRUE(Eventually([&] { return !State().is_null() || !program.Running(); }))
      << program.Err();
  ASSERT_TRUE(program.Running()) << program.Err();
  // The fixture's settings turn auto-start off, so the service waits for the explicit start below.
  EXPECT_EQ(State()["state"], "stopped");

  // Before the settings are complete there is no link to share.
  auto early = Api("GET", "/api/share");
  ASSERT_TRUE(early);
  // 409, naming the missing field, because the form has not been saved yet.
  EXPECT_EQ(early->status, 409);
  EXPECT_THAT(early->body, HasSubstr("配置不完整: 缺少 zone"));

  auto put = Api("PUT", "/api/config", Form());
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 204) << put->body;
  base::json::Json state = StartAndSettle();
  ASSERT_EQ(state["state"], "running") << state.dump();
  EXPECT_EQ(state["fqdn"], "hy.example.test");
  EXPECT_EQ(state["cert"]["hasCert"], true) << state.dump();
  EXPECT_EQ(state["cert"]["domain"], "hy.example.test");
  // The issued certificate is cached under the storage directory.
  EXPECT_TRUE(base::PathExists(dir.File("data/acme/cert.pem")));

  // The AAAA record follows the address the echo service reported.
  ASSERT_TRUE(Eventually([&] {
    // Polled, because the record goes out through the fake DNSPod after the start and not as part
    // of it.
    for (const auto& r : dnspod.Records()) {
      if (r.type == "AAAA" && r.name == "hy" && r.value == "2001:db8::42") return true;
    }
    return false;
  }));

  // Traffic through the proxy, verified against pebble's root.
  TcpEcho echo;
  // Connects with an explicit server, TLS name, root and password, and sends 100000 bytes through
  // to TcpEcho and back.
  auto relay = testsupport::RunProcess(
      HY2CLIENT_BIN, {"-server", "127.0.0.1:" + std::to_string(udpPort), "-sni", "hy.example.test",
                      "-ca", dir.File("root.pem"), "-password", kPassword, "-timeout", "20s",
                      "tcp-echo", echo.addr(), "100000"});
  ASSERT_EQ(relay.exitCode, 0) << relay.out << relay.err << Logs();
  EXPECT_THAT(relay.out, HasSubstr("\"ok\":true"));

  // The share link alone is enough for a client: the quic-go client takes
  // host, port, TLS name and password from it, resolves the host through
  // the test DNS server and checks the certificate against pebble's root.
  auto share = Api("GET", "/api/share");
  ASSERT_TRUE(share);
  ASSERT_EQ(share->status, 200) << share->body;
  // The reply carries the password, so it must not be cached.
  EXPECT_EQ(share->get_header_value("Cache-Control"), "no-store");
  auto shared = base::json::Parse(share->body);
  ASSERT_TRUE(shared.ok()) << share->body;
  const std::string uri = (*shared)["uri"];
  EXPECT_THAT(uri,
              HasSubstr("@hy.example.test:" + std::to_string(udpPort) + "/?sni=hy.example.test#"));
  // The SVG in the reply is exactly what QrCodeSvg makes from the same link.
  EXPECT_EQ((*shared)["svg"], *desktop::QrCodeSvg(uri));
  auto viaLink = testsupport::RunProcess(
      HY2CLIENT_BIN, {"-uri", uri, "-dns", pebble.dnsServer(), "-ca", dir.File("root.pem"),
                      "-timeout", "20s", "tcp-echo", echo.addr(), "100000"});
  ASSERT_EQ(viaLink.exitCode, 0) << viaLink.out << viaLink.err << Logs();
  EXPECT_THAT(viaLink.out, HasSubstr("\"ok\":true"));
  // The link contains the password, and it appears neither in the logs nor in the state.
  EXPECT_THAT(Logs(), ::testing::Not(HasSubstr(uri)));
  EXPECT_THAT(State().dump(), ::testing::Not(HasSubstr("hysteria2")));

  // The dashboard cannot be reached through the tunnel.
  auto sneaky = testsupport::RunProcess(
      HY2CLIENT_BIN, {"-server", "127.0.0.1:" + std::to_string(udpPort), "-sni", "hy.example.test",
                      "-ca", dir.File("root.pem"), "-password", kPassword, "-timeout", "20s",
                      "tcp-echo", "127.0.0.1:" + std::to_string(dashPort), "10"});
  // The fixture allows loopback targets, so the dashboard port is refused on its own account and
  // the client exits non-zero.
  EXPECT_NE(sneaky.exitCode, 0) << sneaky.out;

  base::json::Json sessions;
  // Polls until the sessions list is a non-empty array.
  ASSERT_TRUE(Eventually([&] {
    auto res = Api("GET", "/api/clients/sessions");
    if (!res) return false;
    auto j = base::json::Parse(res->body);
    if (!j.ok() || !j->is_array() || j->empty()) return false;
    sessions = *j;
    return true;
  }));
  const base::json::Json* relayed = nullptr;
  // The two relays above each sent 100000 bytes up. The sneaky client sent only 10, so its session
  // never matches.
  for (const auto& s : sessions) {
    if (s["bytesUp"].get<long long>() >= 100000) relayed = &s;
  }
  ASSERT_NE(relayed, nullptr) << sessions.dump();
  // The relayed session had no target refused.
  EXPECT_EQ((*relayed)["refused"], 0);
  // The sneaky client's session shows its refused target.
  EXPECT_EQ(sessions[0]["refused"], 1) << sessions.dump();
  EXPECT_EQ((*relayed)["clientIP"], "127.0.0.1");
  EXPECT_GE((*relayed)["bytesDown"].get<long long>(), 100000);
  // A zero-time end marks a session still open, so this one has closed.
  EXPECT_NE((*relayed)["endedAt"], "0001-01-01T00:00:00Z");
  auto aggregates = base::json::Parse(Api("GET", "/api/clients/aggregates")->body);
  ASSERT_TRUE(aggregates.ok());
  ASSERT_EQ(aggregates->size(), 1u);
  EXPECT_EQ((*aggregates)[0]["clientIP"], "127.0.0.1");
  state = State();
  EXPECT_GE(state["stats"]["lifetimeBytesUp"].get<long long>(), 100000);

  // Forced DNS update: one more pass, seen in the state's check time.
  const std::string checkedBefore = State()["ddns"]["lastCheck"];
  // The state read right after the reply already shows the new check time, so the call returns
  // only once the pass is done.
  auto ddnsNow = Api("POST", "/api/ddns/now");
  ASSERT_TRUE(ddnsNow);
  EXPECT_EQ(ddnsNow->status, 204) << ddnsNow->body;
  state = State();
  EXPECT_NE(state["ddns"]["lastCheck"], checkedBefore);
  EXPECT_EQ(state["ddns"]["publishedIP"], "2001:db8::42");
  // A pass without error leaves no lastErr key.
  EXPECT_FALSE(state["ddns"].contains("lastErr")) << state.dump();

  // Forced re-issue: a new pair lands in the cache.
  const std::string oldCert = *base::ReadFile(dir.File("data/acme/cert.pem"));
  // The reply is 202 because the re-issue runs on after it; the file is polled for up to a minute.
  auto reissue = Api("POST", "/api/cert/reissue");
  ASSERT_TRUE(reissue);
  EXPECT_EQ(reissue->status, 202);
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = base::ReadFile(dir.File("data/acme/cert.pem"));
        return now.ok() && *now != oldCert;
      },
      std::chrono::seconds(60)));

  auto quit = Api("POST", "/api/quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 204);
  // Quit answers first; the program then has 40 seconds to exit with 0.
  auto exitCode = program.Wait(std::chrono::seconds(40));
  ASSERT_TRUE(exitCode.has_value()) << program.Err();
  EXPECT_EQ(*exitCode, 0);
  const std::string err = testsupport::LogMessages(program.Err());
  auto shuttingDown = err.find("\nshutting down...\n");
  ASSERT_NE(shuttingDown, std::string::npos) << err;
  // Searching from the shutting-down line makes the order part of the check.
  EXPECT_NE(err.find("\nstopped\n", shuttingDown), std::string::npos) << err;
  // Neither the token's secret part, the password nor any link may show in stderr.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("sekrit")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr(kPassword)));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("hysteria2://")));

  // The totals are kept in the storage directory after the process ends.
  auto stats = base::json::Parse(*base::ReadFile(dir.File("data/stats.json")));
  ASSERT_TRUE(stats.ok());
  EXPECT_GE((*stats)["totalConns"].get<long long>(), 1);
  EXPECT_GE((*stats)["bytesUp"].get<long long>(), 100000);
  auto clients = base::ReadFile(dir.File("data/clients.json"));
  ASSERT_TRUE(clients.ok());
  EXPECT_THAT(*clients, HasSubstr("127.0.0.1"));
  // The secrets stay in the settings file only.
  auto saved = base::ReadFile(dir.File("config.json"));
  EXPECT_THAT(*saved, HasSubstr("4242,sekrit"));
  // The link is made on request and kept nowhere.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    // Every regular file under the temp dir is read, settings and storage included.
    if (!entry.is_regular_file()) continue;
    auto content = base::ReadFile(entry.path().string());
    ASSERT_TRUE(content.ok()) << entry.path();
    EXPECT_THAT(*content, ::testing::Not(HasSubstr("hysteria2://"))) << entry.path();
  }
}

// The TXT name queried for the DNS-01 challenge of hy.example.test.
constexpr const char* kChallenge = "_acme-challenge.hy.example.test.";

TEST_F(WholeProgramTest, StopDuringTheFirstIssuanceEndsItTakesItsRecordDownAndAllowsAStart) {
  // With the answers withheld, the first issuance waits in its propagation check until the stop
  // cancels it.
  withhold = true;
  auto program = LaunchAndConfigure();
  ASSERT_FALSE(HasFailure());
  auto start = Api("POST", "/api/start");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 202);
  // The propagation check asking means DNSPod has answered the create.
  ASSERT_TRUE(
      Eventually([&] { return txtDns.TxtQuestions(kChallenge) > 0; }, std::chrono::seconds(60)))
      << Logs();
  // Exactly one TXT record exists while the issuance waits.
  ASSERT_EQ(TxtRecords().size(), 1u);
  EXPECT_EQ(State()["state"], "starting");

  auto stop = Api("POST", "/api/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 204);
  // Stop answers once the issuance has ended and its record is gone.
  EXPECT_EQ(State()["state"], "stopped");
  EXPECT_TRUE(TxtRecords().empty());
  // Once the start has returned, nothing is left that could turn the state
  // to running.
  ASSERT_TRUE(Eventually([&] {
    // The start logs its own error once it returns; waiting for that line rules out a late switch
    // to running.
    return Logs().find("start error: stopped while starting") != std::string::npos;
  })) << Logs();
  auto state = State();
  EXPECT_EQ(state["state"], "stopped") << state.dump();
  // A stop during the start leaves no error in the state.
  EXPECT_FALSE(state.contains("err")) << state.dump();
  // The proxy never began listening.
  EXPECT_THAT(Logs(), ::testing::Not(HasSubstr("listening on UDP")));

  // A new start is not refused, and a quit during its issuance takes that
  // record down too.
  const int asked = txtDns.TxtQuestions(kChallenge);
  start = Api("POST", "/api/start");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 202);
  // The count must rise above the one taken before this start, which shows the new issuance has
  // created its record.
  ASSERT_TRUE(
      Eventually([&] { return txtDns.TxtQuestions(kChallenge) > asked; }, std::chrono::seconds(60)))
      << Logs();
  ASSERT_EQ(TxtRecords().size(), 1u);
  auto quit = Api("POST", "/api/quit");
  ASSERT_TRUE(quit);
  auto exitCode = program->Wait(std::chrono::seconds(40));
  ASSERT_TRUE(exitCode.has_value()) << program->Err();
  EXPECT_EQ(*exitCode, 0);
  // The quit removed the record before the exit.
  EXPECT_TRUE(TxtRecords().empty()) << program->Err();
  // The second start was not refused as a duplicate of the first.
  EXPECT_THAT(program->Err(), ::testing::Not(HasSubstr("already running")));
}

TEST_F(WholeProgramTest, QuitDuringAReissueTakesItsRecordDown) {
  auto program = LaunchAndConfigure();
  ASSERT_FALSE(HasFailure());
  base::json::Json state = StartAndSettle();
  ASSERT_EQ(state["state"], "running") << state.dump();
  ASSERT_TRUE(TxtRecords().empty());

  // The re-issue runs beside the running proxy, as a renewal would.
  withhold = true;
  // Withholding only now lets the first issuance finish; the baseline count tells the re-issue's
  // questions apart from earlier ones.
  const int asked = txtDns.TxtQuestions(kChallenge);
  auto reissue = Api("POST", "/api/cert/reissue");
  ASSERT_TRUE(reissue);
  ASSERT_EQ(reissue->status, 202);
  ASSERT_TRUE(
      Eventually([&] { return txtDns.TxtQuestions(kChallenge) > asked; }, std::chrono::seconds(60)))
      << Logs();
  ASSERT_EQ(TxtRecords().size(), 1u);

  // SIGTERM instead of the API quit, so the signal path must also remove the pending record and
  // shut down in order.
  program->Signal(SIGTERM);
  auto exitCode = program->Wait(std::chrono::seconds(40));
  ASSERT_TRUE(exitCode.has_value()) << program->Err();
  EXPECT_EQ(*exitCode, 0);
  EXPECT_TRUE(TxtRecords().empty()) << program->Err();
  const std::string err = testsupport::LogMessages(program->Err());
  auto shuttingDown = err.find("\nshutting down...\n");
  ASSERT_NE(shuttingDown, std::string::npos) << err;
  EXPECT_NE(err.find("\nstopped\n", shuttingDown), std::string::npos) << err;
}

TEST_F(WholeProgramTest, OnlyClientsFromOutsideCountAsReachingTheProxy) {
  listenHost = "[::]";
  auto program = LaunchAndConfigure();
  ASSERT_TRUE(program->Running()) << program->Err();
  base::json::Json state = State();
  // Nothing is counted before the service starts.
  EXPECT_EQ(state["reach"]["outsideDatagrams"], 0) << state.dump();
  state = StartAndSettle();
  ASSERT_EQ(state["state"], "running") << state.dump();

  TcpEcho echo;
  auto viaServer = [&](const std::string& server) {
    return testsupport::RunProcess(
        HY2CLIENT_BIN,
        {"-server", server, "-sni", "hy.example.test", "-ca", dir.File("root.pem"), "-password",
         kPassword, "-timeout", "20s", "tcp-echo", echo.addr(), "1000"});
  };
  auto local = viaServer("127.0.0.1:" + std::to_string(udpPort));
  ASSERT_EQ(local.exitCode, 0) << local.out << local.err << Logs();
  state = State();
  EXPECT_EQ(state["reach"]["outsideDatagrams"], 0) << state.dump();
  EXPECT_EQ(state["reach"]["outsideHandshakes"], 0) << state.dump();
  // The zero time means no outside client has been seen yet.
  EXPECT_EQ(state["reach"]["lastOutsideAt"], "0001-01-01T00:00:00Z");

  // The fixture aliases ::1 to an outside address, so this client counts as outside: more than two
  // datagrams and exactly one handshake.
  auto outside = viaServer("[::1]:" + std::to_string(udpPort));
  ASSERT_EQ(outside.exitCode, 0) << outside.out << outside.err << Logs();
  state = State();
  EXPECT_GT(state["reach"]["outsideDatagrams"].get<long long>(), 2) << state.dump();
  EXPECT_EQ(state["reach"]["outsideHandshakes"], 1) << state.dump();
  EXPECT_NE(state["reach"]["lastOutsideAt"], "0001-01-01T00:00:00Z");

  // The evidence belongs to the run: a stopped service has seen nobody.
  auto stop = Api("POST", "/api/stop");
  ASSERT_TRUE(stop && stop->status == 204);
  // The stop resets the counters.
  EXPECT_EQ(State()["reach"]["outsideDatagrams"], 0);
}

TEST_F(WholeProgramTest, RouterPinholeIsOpenOnlyWhileTheServiceRuns) {
  auto program = LaunchAndConfigure();
  ASSERT_TRUE(program->Running()) << program->Err();
  // Starts the service and waits until the router has received adds pinhole requests in total.
  auto startAndWaitForPinhole = [&](std::size_t adds) {
    auto start = Api("POST", "/api/start");
    ASSERT_TRUE(start && start->status == 202);
    ASSERT_TRUE(Eventually([&] { return router.CallsOf("AddPinhole").size() == adds; },
                           std::chrono::seconds(90)))
        << Logs();
  };
  // Nothing is asked of the router before the service runs.
  EXPECT_TRUE(router.Calls().empty());

  startAndWaitForPinhole(1);
  auto add = router.CallsOf("AddPinhole")[0];
  // The pinhole is for the address the echo service reported, the proxy's UDP port, protocol 17
  // (UDP) and a lease of 3600 seconds.
  EXPECT_EQ(add.args["InternalClient"], "2001:db8::42");
  EXPECT_EQ(add.args["InternalPort"], std::to_string(udpPort));
  EXPECT_EQ(add.args["Protocol"], "17");
  EXPECT_EQ(add.args["LeaseTime"], "3600");
  ASSERT_TRUE(Eventually([&] { return State()["reach"]["router"]["phase"] == "open"; }));

  auto stop = Api("POST", "/api/stop");
  ASSERT_TRUE(stop && stop->status == 204);
  // Before it answers, the stop closes the pinhole using the id of the first add.
  ASSERT_EQ(router.CallsOf("DeletePinhole").size(), 1u) << Logs();
  EXPECT_EQ(router.CallsOf("DeletePinhole")[0].args["UniqueID"], "1");
  // The router phase is back to idle.
  EXPECT_EQ(State()["reach"]["router"]["phase"], "idle");

  startAndWaitForPinhole(2);
  auto quit = Api("POST", "/api/quit");
  ASSERT_TRUE(quit && quit->status == 204);
  auto exitCode = program->Wait(std::chrono::seconds(40));
  ASSERT_TRUE(exitCode.has_value()) << program->Err();
  EXPECT_EQ(*exitCode, 0);
  auto deletes = router.CallsOf("DeletePinhole");
  ASSERT_EQ(deletes.size(), 2u) << program->Err();
  // The quit closes the second pinhole too; its expected id is the count of recorded router calls
  // less one.
  EXPECT_EQ(deletes[1].args["UniqueID"], std::to_string(router.Calls().size() - 1));
  // Stderr reports the closing together with the pinhole's address.
  EXPECT_THAT(program->Err(), HasSubstr("upnp: pinhole closed for [2001:db8::42]:"));
}

}  // namespace
