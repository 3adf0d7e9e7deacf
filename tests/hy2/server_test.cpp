// Drives the server with an independent Hysteria 2 client (Go, quic-go) over
// loopback. The outbound side is a small asio implementation in this file
// that dials real loopback echo servers.

#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "hy2/hy2.h"
#include "hy2/loopback_peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using hy2test::EchoServers;
using hy2test::TestOutbound;

struct ClientRun {
  int exitCode = -1;
  std::string output;
  nlohmann::json last;  // the last JSON line printed
};

ClientRun RunClient(const std::string& args, const char* binary = HY2CLIENT_BIN) {
  ClientRun run;
  std::string cmd = std::string(binary) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return run;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.output.append(buf.data(), n);
  int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '{') {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) run.last = j;
    }
  }
  return run;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// ---- hooks that record what the server told them ----

struct Recorder : hy2::Hooks {
  struct Disconnected {
    std::string addr, id;
    std::optional<std::string> error;
  };
  std::mutex mu;
  std::string password = "s3cret";
  std::vector<std::tuple<std::string, std::string, uint64_t>> auths;  // addr, auth, rx
  std::vector<std::tuple<std::string, std::string, uint64_t>> connects;
  std::vector<Disconnected> disconnects;
  std::vector<std::string> tcpRequests;
  std::vector<std::pair<std::string, std::optional<std::string>>> tcpEnds;
  std::vector<uint32_t> udpRequests;
  std::vector<std::pair<bool, std::string>> online;
  uint64_t up = 0, down = 0, maxChunk = 0, trafficCalls = 0;
  int nextId = 0;
  std::atomic<bool> refuseTraffic{false};

  hy2::AuthResult Authenticate(const std::string& addr, const std::string& auth,
                               uint64_t rx) override {
    std::lock_guard<std::mutex> l(mu);
    auths.emplace_back(addr, auth, rx);
    if (auth != password) return {};
    return {true, "id" + std::to_string(++nextId)};
  }
  void Connect(const std::string& addr, const std::string& id, uint64_t tx) override {
    std::lock_guard<std::mutex> l(mu);
    connects.emplace_back(addr, id, tx);
  }
  void Disconnect(const std::string& addr, const std::string& id,
                  const std::optional<base::Error>& e) override {
    std::lock_guard<std::mutex> l(mu);
    disconnects.push_back({addr, id, e ? std::optional<std::string>(e->message()) : std::nullopt});
    changed.notify_all();
  }
  void TCPRequest(const std::string&, const std::string&, const std::string& target) override {
    std::lock_guard<std::mutex> l(mu);
    tcpRequests.push_back(target);
    changed.notify_all();
  }
  void TCPError(const std::string&, const std::string&, const std::string& target,
                const std::optional<base::Error>& e) override {
    std::lock_guard<std::mutex> l(mu);
    tcpEnds.emplace_back(target, e ? std::optional<std::string>(e->message()) : std::nullopt);
  }
  void UDPRequest(const std::string&, const std::string&, uint32_t session) override {
    std::lock_guard<std::mutex> l(mu);
    udpRequests.push_back(session);
  }
  bool LogTraffic(const std::string&, uint64_t u, uint64_t d) override {
    std::lock_guard<std::mutex> l(mu);
    up += u;
    down += d;
    maxChunk = std::max({maxChunk, u, d});
    ++trafficCalls;
    changed.notify_all();
    return !refuseTraffic;
  }
  void LogOnlineState(const std::string& id, bool on) override {
    std::lock_guard<std::mutex> l(mu);
    online.emplace_back(on, id);
  }
  std::size_t DisconnectCount() {
    std::lock_guard<std::mutex> l(mu);
    return disconnects.size();
  }
  // Blocks until `pred`, run under `mu`, holds; the limit only ends a hang.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> l(mu);
    return changed.wait_for(l, 2min, pred);
  }
  // True when exactly `n` connections have ended once `n` have.
  bool WaitForDisconnects(std::size_t n) {
    return WaitUntil([&] { return disconnects.size() >= n; }) && DisconnectCount() == n;
  }

  std::condition_variable changed;
};

// ---- the fixture: a server on 127.0.0.1 with a callback certificate ----

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gen = RunClient("gen-cert " + dir_.File("cert.pem") + " " + dir_.File("key.pem"));
    ASSERT_EQ(gen.exitCode, 0) << gen.output;
    auto chain = base::ReadFile(dir_.File("cert.pem"));
    auto key = base::ReadFile(dir_.File("key.pem"));
    ASSERT_TRUE(chain.ok() && key.ok());
    auto cert = base::TlsCertificate::FromPem(*chain, *key);
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    cert_ = *cert;
  }

  void Start(std::function<void(hy2::ServerConfig&)> adjust = nullptr,
             const std::string& host = "127.0.0.1") {
    hooks_ = std::make_shared<Recorder>();
    outbound_ = std::make_shared<TestOutbound>(io_);
    hy2::ServerConfig cfg;
    cfg.hooks = hooks_;
    cfg.outbound = outbound_;
    cfg.getCertificate =
        [this](
            const std::string& sni) -> base::Result<std::shared_ptr<const base::TlsCertificate>> {
      std::lock_guard<std::mutex> l(certMu_);
      certNames_.push_back(sni);
      return cert_;
    };
    cfg.masquerade = [this](const hy2::HttpRequest& r) {
      std::lock_guard<std::mutex> l(certMu_);
      masqRequests_.push_back(r);
      hy2::HttpResponse resp;
      resp.status = 404;
      resp.headers = {{"Content-Type", "text/plain"}};
      resp.body = "not here: " + r.path;
      return resp;
    };
    if (adjust) adjust(cfg);
    auto sock = hy2::BindUdp(io_, host, 0);
    ASSERT_TRUE(sock.ok()) << sock.error().message();
    port_ = sock->local_endpoint().port();
    auto server = hy2::Server::Create(io_, std::move(sock.value()), std::move(cfg));
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server.value());
    thread_ = std::thread([this] {
      auto st = server_->Serve();
      std::lock_guard<std::mutex> l(certMu_);
      serveError_ = st.ok() ? "" : st.error().message();
      served_ = true;
    });
  }

  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  std::string Flags(const std::string& password = "s3cret") {
    return "-server 127.0.0.1:" + std::to_string(port_) + " -sni localhost -ca " +
           dir_.File("cert.pem") + " -password " + password + " -timeout 20s";
  }

  testsupport::TempDir dir_;
  std::shared_ptr<const base::TlsCertificate> cert_;
  asio::io_context io_;
  std::shared_ptr<Recorder> hooks_;
  std::shared_ptr<TestOutbound> outbound_;
  std::unique_ptr<hy2::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::mutex certMu_;
  std::vector<std::string> certNames_;
  std::vector<hy2::HttpRequest> masqRequests_;
  std::string serveError_;
  bool served_ = false;
};

TEST_F(ServerTest, AuthenticatesWithCallbackCertificateAndReportsTheConnectionOnce) {
  Start();
  auto run = RunClient(Flags() + " -rx 12345 auth");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.last["status"], 233);
  auto headers = run.last["headers"];
  EXPECT_EQ(headers["Hysteria-Udp"], "true");
  EXPECT_EQ(headers["Hysteria-Cc-Rx"], "0");
  EXPECT_FALSE(headers["Hysteria-Padding"].get<std::string>().empty());

  ASSERT_TRUE(hooks_->WaitUntil([&] { return !hooks_->disconnects.empty(); }));
  std::this_thread::sleep_for(200ms);  // a second Disconnect would show up by now
  std::lock_guard<std::mutex> l(hooks_->mu);
  // The client reports its wildcard local address; the port identifies it.
  std::string localText = run.last["local"];
  std::string local = "127.0.0.1" + localText.substr(localText.rfind(':'));
  ASSERT_EQ(hooks_->auths.size(), 1u);
  EXPECT_EQ(std::get<0>(hooks_->auths[0]), local);
  EXPECT_EQ(std::get<1>(hooks_->auths[0]), "s3cret");
  EXPECT_EQ(std::get<2>(hooks_->auths[0]), 12345u);
  ASSERT_EQ(hooks_->connects.size(), 1u);
  EXPECT_EQ(hooks_->connects[0], std::make_tuple(local, std::string("id1"), uint64_t{12345}));
  ASSERT_EQ(hooks_->disconnects.size(), 1u);
  EXPECT_EQ(hooks_->disconnects[0].addr, local);
  EXPECT_EQ(hooks_->disconnects[0].id, "id1");
  EXPECT_EQ(hooks_->disconnects[0].error, std::nullopt);  // the client closed with code 0
  ASSERT_EQ(hooks_->online.size(), 2u);
  EXPECT_EQ(hooks_->online[0], std::make_pair(true, std::string("id1")));
  EXPECT_EQ(hooks_->online[1], std::make_pair(false, std::string("id1")));
  std::lock_guard<std::mutex> c(certMu_);
  ASSERT_EQ(certNames_.size(), 1u);
  EXPECT_EQ(certNames_[0], "localhost");
}

// The rate a client declares is the rate the server sends at, read back
// from ngtcp2's own statistics: paced at that rate with a window of twice
// the rate times the RTT (or a few packets), with no cap. Declaring none
// leaves BBR in charge, which paces at a rate of its own.
TEST_F(ServerTest, DeclaredRateBecomesTheSendingRate) {
  Start();
  const uint64_t rates[] = {5'000'000, 0, 10'000'000'000};
  for (std::size_t i = 0; i < std::size(rates); ++i) {
    const uint64_t rx = rates[i];
    SCOPED_TRACE("declared " + std::to_string(rx));
    // The client holds its connection until its stdin closes.
    std::string cmd = std::string(HY2CLIENT_BIN) + " " + Flags() + " -rx " + std::to_string(rx) +
                      " idle 1 >/dev/null 2>&1";
    FILE* client = popen(cmd.c_str(), "w");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> l(hooks_->mu);
      return hooks_->connects.size() == i + 1;
    }));
    {
      std::lock_guard<std::mutex> l(hooks_->mu);
      EXPECT_EQ(std::get<2>(hooks_->connects[i]), rx);  // Connect's txRate
    }
    // The switch happens on the loop right after the packet that carried
    // the authentication, before the loop reads these.
    auto states = server_->SenderStates();
    ASSERT_EQ(states.size(), 1u);
    const auto& s = states[0];
    EXPECT_EQ(s.fixedRate, rx);
    if (rx == 0) {
      EXPECT_GT(s.pacingRate, 0.0);  // BBR paces; Reno and Cubic would not
    } else {
      EXPECT_DOUBLE_EQ(s.pacingRate, static_cast<double>(rx));
      double bdp2 =
          2.0 * static_cast<double>(rx) * std::chrono::duration<double>(s.smoothedRtt).count();
      EXPECT_GE(static_cast<double>(s.congestionWindow), bdp2 - 1);
      EXPECT_LE(static_cast<double>(s.congestionWindow), std::max(bdp2, 4.0 * 1500) + 1);
    }
    pclose(client);
    ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
  }
}

// On a dual-stack socket IPv4 clients arrive as mapped addresses; hooks see
// them as plain IPv4, and IPv6 clients in brackets.
TEST_F(ServerTest, ClientAddressTextPerFamilyOnDualStackSocket) {
  Start(nullptr, "");
  std::string base = " -sni localhost -ca " + dir_.File("cert.pem") + " -password s3cret auth";
  for (const char* server : {"127.0.0.1", "[::1]"}) {
    auto run = RunClient(std::string("-server ") + server + ":" + std::to_string(port_) + base);
    ASSERT_EQ(run.exitCode, 0) << server << ": " << run.output;
  }
  std::lock_guard<std::mutex> l(hooks_->mu);
  ASSERT_EQ(hooks_->auths.size(), 2u);
  EXPECT_EQ(std::get<0>(hooks_->auths[0]).rfind("127.0.0.1:", 0), 0u)
      << std::get<0>(hooks_->auths[0]);
  EXPECT_EQ(std::get<0>(hooks_->auths[1]).rfind("[::1]:", 0), 0u) << std::get<0>(hooks_->auths[1]);
}

// A server on the wildcard address answers from the address the client
// dialled: a client whose connected socket takes only packets from
// 127.0.0.2 would otherwise see replies from 127.0.0.1 dropped.
TEST_F(ServerTest, RepliesLeaveFromTheDialledAddress) {
  Start(nullptr, "");
  for (const char* dialled : {"127.0.0.2", "127.0.0.1", "[::1]"}) {
    auto run = RunClient(std::string("-connected-udp -server ") + dialled + ":" +
                         std::to_string(port_) + " -sni localhost -ca " + dir_.File("cert.pem") +
                         " -password s3cret -timeout 8s auth");
    EXPECT_EQ(run.exitCode, 0) << dialled << ": " << run.output;
  }
}

TEST_F(ServerTest, WrongPasswordAndOtherRequestsGetTheMasquerade) {
  Start();
  auto bad = RunClient(Flags("wrong") + " auth");
  EXPECT_EQ(bad.exitCode, 1) << bad.output;
  EXPECT_EQ(bad.last["status"], 404);
  EXPECT_EQ(bad.last["body"], "not here: /auth");

  auto get = RunClient(Flags() + " get '/some/page?q=1'");
  ASSERT_EQ(get.exitCode, 0) << get.output;
  EXPECT_EQ(get.last["status"], 404);
  EXPECT_EQ(get.last["body"], "not here: /some/page?q=1");
  EXPECT_EQ(get.last["headers"]["Content-Type"], "text/plain");

  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_EQ(hooks_->auths.size(), 1u);
  EXPECT_TRUE(hooks_->connects.empty());
  EXPECT_TRUE(hooks_->disconnects.empty());
  std::lock_guard<std::mutex> c(certMu_);
  ASSERT_EQ(masqRequests_.size(), 2u);
  EXPECT_EQ(masqRequests_[0].method, "POST");
  EXPECT_EQ(masqRequests_[0].authority, "hysteria");
  EXPECT_EQ(masqRequests_[1].method, "GET");
  EXPECT_EQ(masqRequests_[1].path, "/some/page?q=1");
  EXPECT_EQ(masqRequests_[1].authority, "localhost");
}

TEST_F(ServerTest, PlainNotFoundWithoutMasqueradeHandler) {
  Start([](hy2::ServerConfig& c) { c.masquerade = nullptr; });
  auto get = RunClient(Flags() + " get /x");
  ASSERT_EQ(get.exitCode, 0) << get.output;
  EXPECT_EQ(get.last["status"], 404);
  EXPECT_EQ(get.last["body"], "404 page not found\n");
}

TEST_F(ServerTest, RelaysTcpBothWaysAndCountsTraffic) {
  EchoServers echo;
  Start();
  const int64_t bytes = 3'000'000;
  auto run = RunClient(Flags() + " tcp-echo " + echo.TcpTarget() + " " + std::to_string(bytes));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_TRUE(hooks_->WaitForDisconnects(1));
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_EQ(hooks_->up, static_cast<uint64_t>(bytes));
  EXPECT_EQ(hooks_->down, static_cast<uint64_t>(bytes));
  EXPECT_LE(hooks_->maxChunk, 32768u);
  ASSERT_EQ(hooks_->tcpRequests.size(), 1u);
  EXPECT_EQ(hooks_->tcpRequests[0], echo.TcpTarget());
  ASSERT_EQ(hooks_->tcpEnds.size(), 1u);
}

// Windows far smaller than the transfers: the relay only moves on when the
// server hands credit back after the target took the bytes, and reading from
// the target pauses while the client has not acknowledged enough.
TEST_F(ServerTest, SmallWindowsStillCarryTransfersBothWays) {
  EchoServers echo;
  Start([](hy2::ServerConfig& c) {
    c.streamReceiveWindow = 64 << 10;
    c.connectionReceiveWindow = 128 << 10;
    c.tcpSendBufferLimit = 64 << 10;
    c.tcpConnectionSendBufferLimit = 96 << 10;  // below 4 streams' worth
  });
  for (const char* command : {"tcp-upload", "tcp-download"}) {
    auto run =
        RunClient(Flags() + " -streams 4 " + command + " " + echo.BenchTarget() + " 4000000");
    ASSERT_EQ(run.exitCode, 0) << command << ": " << run.output;
    EXPECT_EQ(run.last["bytes"], 4000000) << command;
  }
  auto run = RunClient(Flags() + " tcp-echo " + echo.TcpTarget() + " 1000000");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_TRUE(hooks_->WaitForDisconnects(3));
  std::lock_guard<std::mutex> l(hooks_->mu);
  // Payload plus the 9-byte request, the 1-byte mode and 8-byte answers.
  EXPECT_EQ(hooks_->up, 4000000u + 4 + 4 * 9 + 1000000u);
  EXPECT_EQ(hooks_->down, 4000000u + 4 * 8 + 1000000u);
}

// More streams than the server allows at once: the client must wait for
// stream credit, which the server hands out as streams finish.
TEST_F(ServerTest, MoreParallelStreamsThanTheLimit) {
  EchoServers echo;
  Start();  // the default limit, 1024
  auto run = RunClient(Flags() + " -streams 1100 tcp-download " + echo.BenchTarget() + " 3300000");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.last["bytes"], 3300000);
  ASSERT_TRUE(hooks_->WaitForDisconnects(1));
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_EQ(hooks_->tcpRequests.size(), 1100u);
  EXPECT_EQ(hooks_->tcpEnds.size(), 1100u);
}

// Path MTU discovery: loopback carries far more than 1200 bytes, so after a
// transfer long enough for the probes the path allows larger packets.
TEST_F(ServerTest, PathMtuDiscoveryRaisesThePacketSize) {
  EchoServers echo;
  Start();
  auto run = RunClient(Flags() + " tcp-download " + echo.BenchTarget() + " 3000000");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_GT(server_->LargestPathPayload(), 1200u);
}

TEST_F(ServerTest, DialFailureTextGoesBackToTheClient) {
  Start();
  auto run = RunClient(Flags() + " tcp-dial-fail refuse.test:80");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.last["status"], 1);
  EXPECT_EQ(run.last["message"], "dial refused by test: no such target");
  EXPECT_EQ(run.last["trailing_bytes"], 0);
  ASSERT_TRUE(hooks_->WaitForDisconnects(1));
  std::lock_guard<std::mutex> l(hooks_->mu);
  ASSERT_EQ(hooks_->tcpEnds.size(), 1u);
  EXPECT_EQ(hooks_->tcpEnds[0].second, "dial refused by test: no such target");
}

TEST_F(ServerTest, ADialUnderWayIsCancelledWhenItsClientGoesAway) {
  Start([](hy2::ServerConfig& c) { c.idleTimeout = 300ms; });
  std::vector<std::string> args;
  std::istringstream flags(Flags());
  for (std::string f; flags >> f;) args.push_back(f);
  args.insert(args.end(), {"tcp-dial-fail", "silent.test:80"});
  testsupport::Program client(HY2CLIENT_BIN, args);
  ASSERT_TRUE(hooks_->WaitUntil([&] { return hooks_->tcpRequests.size() == 1; })) << client.Err();
  EXPECT_EQ(outbound_->dialsCancelled, 0);
  client.Signal(SIGKILL);
  ASSERT_TRUE(hooks_->WaitForDisconnects(1));
  EXPECT_EQ(outbound_->dialsCancelled, 1);
}

TEST_F(ServerTest, ProxyStreamBeforeAuthIsRefusedAndHttpStaysUp) {
  EchoServers echo;
  Start();
  auto run = RunClient(Flags() + " tcp-raw-before-auth " + echo.TcpTarget());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.last["refused"], true);
  EXPECT_EQ(run.last["http_after"], 404);
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_TRUE(hooks_->tcpRequests.empty());
  EXPECT_EQ(hooks_->up + hooks_->down, 0u);
}

TEST_F(ServerTest, UdpRoundTripWithFragmentsBothWays) {
  EchoServers echo;
  Start();
  auto run = RunClient(Flags() + " udp-echo " + echo.UdpTarget() + " 3000");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.last["bytes"], 3000);
  EXPECT_GT(run.last["reply_fragment_count"].get<int>(), 1);
  EXPECT_EQ(run.last["from"], echo.UdpTarget());
  ASSERT_TRUE(hooks_->WaitForDisconnects(1));
  // The session's socket is closed exactly once when the connection ends.
  EXPECT_TRUE(WaitFor([&] { return outbound_->udpCloses.load() == 1; }));
  // Every step of the way is counted, and nothing was lost at any.
  hy2::DatagramCounters c = server_->DatagramCounters();
  const uint64_t attempts = run.last["attempts"].get<uint64_t>();
  EXPECT_EQ(c.fromClient, run.last["sent_fragments"].get<uint64_t>());
  EXPECT_EQ(c.messages, attempts);
  EXPECT_EQ(c.sends, attempts);
  EXPECT_GE(c.replies, 1u);
  EXPECT_LE(c.replies, attempts);
  EXPECT_EQ(c.queued, c.replies * run.last["reply_fragment_count"].get<uint64_t>());
  EXPECT_EQ(c.written, c.queued);
  EXPECT_EQ(c.unparsed + c.targetBusy + c.sendErrors + c.unfragmentable + c.queueFull + c.tooLarge +
                c.crowdedOut,
            0u);
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_GE(hooks_->udpRequests.size(), 1u);
  EXPECT_GE(hooks_->up, 3000u);
  EXPECT_GE(hooks_->down, 3000u);
}

// The target never answers and the client repeats after a pause longer
// than the session's idle time: each attempt finds its session gone.
TEST_F(ServerTest, UdpSessionEndsAfterIdleTime) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::address_v4::loopback(), 0});
  std::string target = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  Start([](hy2::ServerConfig& c) {
    c.udpIdleTimeout = 50ms;
    c.idleTimeout = 1s;  // the client exits without closing on failure
  });
  auto run = RunClient(Flags() + " -reply-wait 500ms udp-echo " + target + " 100");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  ASSERT_TRUE(hooks_->WaitForDisconnects(1));
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_EQ(hooks_->udpRequests.size(), 3u);
  EXPECT_EQ(outbound_->udpCloses.load(), 3);
}

TEST_F(ServerTest, WithoutUdpRelayingDatagramsAreDropped) {
  EchoServers echo;
  Start([](hy2::ServerConfig& c) {
    c.udpEnabled = false;
    c.idleTimeout = 1s;  // the client exits without closing on failure
  });
  auto auth = RunClient(Flags() + " auth");
  ASSERT_EQ(auth.exitCode, 0) << auth.output;
  EXPECT_EQ(auth.last["headers"]["Hysteria-Udp"], "false");
  auto run = RunClient(Flags() + " -reply-wait 200ms udp-echo " + echo.UdpTarget() + " 100");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_TRUE(hooks_->udpRequests.empty());
  EXPECT_EQ(outbound_->udpCloses.load(), 0);
}

TEST_F(ServerTest, TrafficHookRefusalClosesTheConnection) {
  EchoServers echo;
  Start();
  hooks_->refuseTraffic = true;
  auto run = RunClient(Flags() + " tcp-echo " + echo.TcpTarget() + " 100000");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  ASSERT_TRUE(hooks_->WaitForDisconnects(1));
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_EQ(hooks_->disconnects[0].error, "traffic limit reached");
}

TEST_F(ServerTest, IdleTimeoutEndsTheConnectionWithAnError) {
  Start([](hy2::ServerConfig& c) { c.idleTimeout = 300ms; });
  // The client keeps its connection open, silent, until its stdin closes;
  // that stays open until the server has ended the connection, however
  // long the client takes to get there.
  std::string cmd = std::string(HY2CLIENT_BIN) + " " + Flags() + " idle 1 >/dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  bool ended = hooks_->WaitForDisconnects(1);
  pclose(p);
  ASSERT_TRUE(ended);
  std::lock_guard<std::mutex> l(hooks_->mu);
  ASSERT_EQ(hooks_->disconnects.size(), 1u);
  ASSERT_TRUE(hooks_->disconnects[0].error.has_value());
  EXPECT_NE(hooks_->disconnects[0].error->find("timeout"), std::string::npos);
}

// A client killed in the middle of a download: the server notices through
// the idle timeout, ends the relay and forgets the connection.
TEST_F(ServerTest, ClientVanishingMidTransferIsCleanedUp) {
  EchoServers echo;
  Start([](hy2::ServerConfig& c) { c.idleTimeout = 300ms; });
  std::vector<std::string> args;
  std::istringstream flags(Flags());
  for (std::string f; flags >> f;) args.push_back(f);
  args.insert(args.end(), {"-streams", "4", "tcp-download", echo.BenchTarget(), "100000000000"});
  testsupport::Program client(HY2CLIENT_BIN, args);
  // Killed once every stream is carrying data, not after a fixed time that
  // a slow start could use up before the download begins.
  ASSERT_TRUE(hooks_->WaitUntil([&] {
    return (hooks_->tcpRequests.size() == 4 && hooks_->down > 0) || !hooks_->disconnects.empty();
  })) << client.Err();
  client.Signal(SIGKILL);
  ASSERT_TRUE(hooks_->WaitForDisconnects(1));
  EXPECT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }, 5s));
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_GT(hooks_->down, 0u);
  EXPECT_EQ(hooks_->tcpEnds.size(), 4u);
  ASSERT_TRUE(hooks_->disconnects[0].error.has_value());
  EXPECT_NE(hooks_->disconnects[0].error->find("timeout"), std::string::npos);
}

TEST_F(ServerTest, CloseEndsServeAndDisconnectsOpenConnections) {
  Start();
  std::string cmd = "sleep 2 | " + std::string(HY2CLIENT_BIN) + " " + Flags() + " idle 2 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(std::string(line), "ready 2\n");
  EXPECT_EQ(server_->ConnectionCount(), 2u);
  auto started = std::chrono::steady_clock::now();
  server_->Close();
  server_->Close();  // idempotent
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  {
    std::lock_guard<std::mutex> l(certMu_);
    EXPECT_TRUE(served_);
    EXPECT_EQ(serveError_, "server closed");
  }
  std::lock_guard<std::mutex> l(hooks_->mu);
  ASSERT_EQ(hooks_->disconnects.size(), 2u);
  for (const auto& d : hooks_->disconnects) EXPECT_EQ(d.error, "server closed");
  pclose(p);
  // Serving again after Close fails at once.
  auto again = server_->Serve();
  EXPECT_FALSE(again.ok());
}

TEST_F(ServerTest, CloseBeforeServeReleasesThePort) {
  hy2::ServerConfig cfg;
  cfg.hooks = std::make_shared<Recorder>();
  cfg.outbound = std::make_shared<TestOutbound>(io_);
  cfg.certificates = {cert_};
  auto sock = hy2::BindUdp(io_, "127.0.0.1", 0);
  ASSERT_TRUE(sock.ok());
  uint16_t port = sock->local_endpoint().port();
  auto server = hy2::Server::Create(io_, std::move(sock.value()), std::move(cfg));
  ASSERT_TRUE(server.ok());
  server.value()->Close();
  auto again = hy2::BindUdp(io_, "127.0.0.1", port);
  EXPECT_TRUE(again.ok()) << again.error().message();
  auto st = server.value()->Serve();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "server closed");
}

TEST(ServerCreate, RefusesIncompleteSettings) {
  asio::io_context io;
  struct Case {
    const char* what;
    std::function<void(hy2::ServerConfig&)> spoil;
    const char* error;
  } cases[] = {
      {"no hooks", [](hy2::ServerConfig& c) { c.hooks = nullptr; }, "hooks are required"},
      {"no outbound", [](hy2::ServerConfig& c) { c.outbound = nullptr; }, "outbound is required"},
      {"no certificate", [](hy2::ServerConfig& c) { c.getCertificate = nullptr; },
       "a certificate or a certificate callback is required"},
  };
  for (const auto& c : cases) {
    hy2::ServerConfig cfg;
    cfg.hooks = std::make_shared<Recorder>();
    cfg.outbound = std::make_shared<TestOutbound>(io);
    cfg.getCertificate =
        [](const std::string&) -> base::Result<std::shared_ptr<const base::TlsCertificate>> {
      return base::Error("unused");
    };
    c.spoil(cfg);
    auto sock = hy2::BindUdp(io, "127.0.0.1", 0);
    ASSERT_TRUE(sock.ok());
    auto server = hy2::Server::Create(io, std::move(sock.value()), std::move(cfg));
    ASSERT_FALSE(server.ok()) << c.what;
    EXPECT_EQ(server.error().message(), c.error) << c.what;
  }
}

// The callback is asked at every handshake: a failure costs only that
// handshake, and the next one uses whatever the callback returns then.
TEST_F(ServerTest, CertificateCallbackIsAskedAtEveryHandshake) {
  std::atomic<int> calls{0};
  Start([&](hy2::ServerConfig& c) {
    c.getCertificate =
        [this,
         &calls](const std::string&) -> base::Result<std::shared_ptr<const base::TlsCertificate>> {
      if (++calls == 1) return base::Error("no certificate yet");
      return cert_;
    };
  });
  auto first = RunClient(Flags() + " auth");
  EXPECT_EQ(first.exitCode, 1) << first.output;
  auto second = RunClient(Flags() + " auth");
  EXPECT_EQ(second.exitCode, 0) << second.output;
  auto third = RunClient(Flags() + " auth");
  EXPECT_EQ(third.exitCode, 0) << third.output;
  EXPECT_EQ(calls.load(), 3);
  std::lock_guard<std::mutex> l(hooks_->mu);
  EXPECT_EQ(hooks_->auths.size(), 2u);
}

// Bad input on one stream or datagram costs that stream or datagram only:
// the same connection relays afterwards.
TEST_F(ServerTest, MalformedProxyInputLeavesTheConnectionServing) {
  EchoServers echo;
  Start();
  std::string flags = "-server 127.0.0.1:" + std::to_string(port_) + " -password s3cret ";
  for (const char* c : {"oversized", "truncated", "reset", "datagrams"}) {
    auto run =
        RunClient(flags + c + " " + echo.TcpTarget() + " " + echo.UdpTarget(), HY2_BADCLIENT_BIN);
    EXPECT_EQ(run.exitCode, 0) << c << ": " << run.output;
  }
  ASSERT_TRUE(hooks_->WaitForDisconnects(4));
  std::lock_guard<std::mutex> l(hooks_->mu);
  for (const auto& d : hooks_->disconnects) EXPECT_EQ(d.error, std::nullopt);
  // The reset stream ended with an error; the follow-up echoes did not.
  int resets = 0;
  for (const auto& [target, error] : hooks_->tcpEnds) {
    if (error && error->find("reset by client") != std::string::npos) ++resets;
  }
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(hooks_->tcpRequests.size(), 5u);  // 4 echoes and the reset stream
}

TEST_F(ServerTest, GarbageDatagramsAreDroppedAndServingGoesOn) {
  Start();
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), port_);
  std::vector<std::vector<uint8_t>> junk = {
      {},
      {0x00},
      {0xc0, 0x00, 0x00, 0x00, 0x01},    // long header cut short
      std::vector<uint8_t>(1200, 0xc3),  // long header, nonsense lengths
      std::vector<uint8_t>(1500, 0x41),  // short header, unknown connection ID
  };
  std::vector<uint8_t> initialLike(1252, 0);
  initialLike[0] = 0xc0;  // Initial, version 1, random IDs, garbage payload
  initialLike[4] = 1;
  initialLike[5] = 8;
  initialLike[14] = 8;
  junk.push_back(initialLike);
  for (const auto& j : junk) s.send_to(asio::buffer(j), to);
  // A long header with an unknown version gets a version negotiation packet
  // naming version 1 and echoing our connection IDs swapped.
  std::vector<uint8_t> otherVersion(1200, 0);
  otherVersion[0] = 0xc0;
  otherVersion[1] = 0x1a;  // version 0x1a2a3a4a, a reserved one
  otherVersion[2] = 0x2a;
  otherVersion[3] = 0x3a;
  otherVersion[4] = 0x4a;
  otherVersion[5] = 4;  // DCID
  std::memcpy(&otherVersion[6], "\x01\x02\x03\x04", 4);
  otherVersion[10] = 2;  // SCID
  otherVersion[11] = 0xaa;
  otherVersion[12] = 0xbb;
  asio::ip::udp::socket vs(io, asio::ip::udp::v4());
  vs.send_to(asio::buffer(otherVersion), to);
  std::array<uint8_t, 1500> reply{};
  asio::ip::udp::endpoint from;
  timeval limit{5, 0};  // a missing answer fails the test instead of hanging it
  setsockopt(vs.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::error_code rec;
  std::size_t got = vs.receive_from(asio::buffer(reply), from, 0, rec);
  ASSERT_FALSE(rec) << rec.message();
  ASSERT_GE(got, 1 + 4 + 1 + 2 + 1 + 4 + 4u);
  EXPECT_TRUE(reply[0] & 0x80);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 1, reply.begin() + 5),
            std::vector<uint8_t>(4, 0));  // version 0 marks negotiation
  EXPECT_EQ(reply[5], 2);                 // their SCID is our DCID
  EXPECT_EQ(reply[6], 0xaa);
  EXPECT_EQ(reply[8], 4);
  bool listsV1 = false;
  for (std::size_t off = 13; off + 4 <= got; off += 4) {
    listsV1 = listsV1 || (reply[off] == 0 && reply[off + 1] == 0 && reply[off + 2] == 0 &&
                          reply[off + 3] == 1);
  }
  EXPECT_TRUE(listsV1);
  auto run = RunClient(Flags() + " auth");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  ASSERT_TRUE(hooks_->WaitForDisconnects(1));
  // Nothing lingers: failed attempts and the finished connection go away.
  EXPECT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }, 15s));
}

// One address (127.0.0.3) floods the server with connections that finish
// the handshake and never authenticate, and with Initials that never finish
// one. Its connections stay capped, the silent ones are closed after the
// authentication time-out, and a client from another address still gets
// in (through a Retry, since many handshakes are open).
TEST_F(ServerTest, FloodFromOneAddressIsCappedAndAnHonestClientGetsThrough) {
  constexpr std::size_t kPerAddress = 50;
  Start(
      [](hy2::ServerConfig& c) {
        c.authTimeout = 1s;
        c.maxUnauthenticatedPerAddress = kPerAddress;
        c.retryAboveHandshakes = 20;
      },
      "");
  std::string flags =
      "-server 127.0.0.1:" + std::to_string(port_) + " -sni localhost -ca " + dir_.File("cert.pem");
  std::string cmd = std::string(HY2CLIENT_BIN) + " " + flags +
                    " -bind 127.0.0.3 -parallel 8 -timeout 20s silent 40 8 2>&1";
  FILE* silent = popen(cmd.c_str(), "r");
  ASSERT_NE(silent, nullptr);
  char line[512] = {0};
  ASSERT_NE(fgets(line, sizeof line, silent), nullptr);
  ASSERT_EQ(std::string(line), "ready 40\n");

  asio::io_context io;
  asio::ip::udp::socket flood(io, {asio::ip::make_address("127.0.0.3"), 0});
  asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), port_);
  std::vector<uint8_t> initial(1200, 0);
  initial[0] = 0xc0;  // Initial, version 1, 8-byte IDs, undecryptable payload
  initial[4] = 1;
  initial[5] = 8;
  initial[14] = 8;
  initial[23] = 0;     // no token
  initial[24] = 0x44;  // length 1100
  initial[25] = 0x4c;
  for (int i = 0; i < 300; ++i) {
    for (int b = 6; b < 14; ++b) initial[b] = static_cast<uint8_t>(std::rand());
    flood.send_to(asio::buffer(initial), to);
  }
  // Every flood packet has been read once an honest handshake completes.
  auto honest = RunClient("-server [::1]:" + std::to_string(port_) + " -sni localhost -ca " +
                          dir_.File("cert.pem") + " -password s3cret -timeout 15s auth");
  EXPECT_EQ(honest.exitCode, 0) << honest.output;
  EXPECT_LE(server_->ConnectionCount(), kPerAddress + 1);

  std::string out;
  while (fgets(line, sizeof line, silent)) out += line;
  int silentExit = pclose(silent);
  EXPECT_EQ(WEXITSTATUS(silentExit), 0) << out;
  EXPECT_NE(out.find("\"closed_by_server\":40"), std::string::npos) << out;
}

// Under load every new client first proves its address with a Retry; the
// token round trip must work with a real client.
TEST_F(ServerTest, ClientsGetThroughARetry) {
  Start([](hy2::ServerConfig& c) { c.retryAboveHandshakes = 0; });
  auto run = RunClient(Flags() + " auth");
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST(BindUdp, TableOfHosts) {
  asio::io_context io;
  struct Case {
    std::string host;
    bool ok;
    bool v6;
  } cases[] = {{"", true, true},           {"[::]", true, true},  {"::", true, true},
               {"127.0.0.1", true, false}, {"[::1]", true, true}, {"256.1.1.1", false, false}};
  for (const auto& c : cases) {
    auto s = hy2::BindUdp(io, c.host, 0);
    EXPECT_EQ(s.ok(), c.ok) << c.host;
    if (!s.ok()) continue;
    EXPECT_EQ(s->local_endpoint().address().is_v6(), c.v6) << c.host;
  }
  // A wildcard socket takes IPv4 too.
  auto any = hy2::BindUdp(io, "", 0);
  ASSERT_TRUE(any.ok());
  asio::ip::v6_only only;
  any->get_option(only);
  EXPECT_FALSE(only.value());
  // A port in use is an error with the system's reason.
  auto first = hy2::BindUdp(io, "127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  auto second = hy2::BindUdp(io, "127.0.0.1", first->local_endpoint().port());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "bind: address already in use");
}

TEST(AddressText, FormsOfAddresses) {
  using asio::ip::make_address;
  EXPECT_EQ(hy2::AddressText({make_address("127.0.0.1"), 5555}), "127.0.0.1:5555");
  EXPECT_EQ(hy2::AddressText({make_address("::1"), 5555}), "[::1]:5555");
  EXPECT_EQ(hy2::AddressText({make_address("::ffff:10.0.0.1"), 80}), "10.0.0.1:80");
}

}  // namespace
