// Drives tools/hysrv-run with the quic-go client over loopback: what a real
// Hysteria 2 client sees, plus what the runner leaves in its log lines,
// stats.json and clients.json.

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/tls_certificate.h"
#include "hysrv/server.h"
#include "interop/lan_lab.h"
#include "interop/subprocess.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/udp_echo.h"

namespace interop {
namespace {

using namespace std::chrono_literals;
using Json = base::json::Json;
using testsupport::UdpEcho;

const std::string kPassword = "correct horse battery staple";

// ---- loopback peers ----

// Echoes every TCP connection until the client's FIN, then closes.
class TcpEcho {
 public:
  explicit TcpEcho(uint16_t port = 0) {
    int bound = 0;
    fd_ = testsupport::ListenLoopbackTcp(port, 64, &bound);
    if (fd_ < 0) {
      ADD_FAILURE() << "tcp echo: bind/listen failed";
      return;
    }
    port_ = static_cast<uint16_t>(bound);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // Serves a socket already listening (one made in another network
  // namespace, say); takes it over.
  explicit TcpEcho(testsupport::BoundSocket listening) : fd_(listening.fd) {
    if (fd_ < 0) {
      ADD_FAILURE() << "tcp echo: no socket";
      return;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TcpEcho() {
    stopping_ = true;
    // Wakes the accept; closed only once the acceptor is done with it.
    shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (fd_ >= 0) close(fd_);
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      conns_.emplace_back([c] {
        std::vector<char> buf(64 * 1024);
        while (true) {
          ssize_t n = read(c, buf.data(), buf.size());
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            ssize_t w = write(c, buf.data() + off, n - off);
            if (w <= 0) {
              close(c);
              return;
            }
            off += w;
          }
        }
        shutdown(c, SHUT_WR);
        close(c);
      });
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// Binds a UDP socket on the loopback of the given family; port 0 picks one.
int BindUdp(bool v6, uint16_t port) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t FreeUdpPort(bool v6) {
  int fd = BindUdp(v6, 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  close(fd);
  return v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// ---- certificate ----

// A self-signed P-256 certificate for "localhost" and 127.0.0.1, so that the
// client verifies the server for real instead of skipping verification.
bool WriteSelfSigned(const std::string& certPath, const std::string& keyPath) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  bool ok = false;
  gnutls_datum_t certPem{}, keyPem{};
  do {
    if (gnutls_x509_privkey_init(&key) < 0) break;
    if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
      break;
    if (gnutls_x509_crt_init(&crt) < 0) break;
    unsigned char serial[8];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;
    time_t now = time(nullptr);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    if (gnutls_x509_crt_set_version(crt, 3) < 0 ||
        gnutls_x509_crt_set_serial(crt, serial, sizeof serial) < 0 ||
        gnutls_x509_crt_set_activation_time(crt, now - 3600) < 0 ||
        gnutls_x509_crt_set_expiration_time(crt, now + 7 * 86400) < 0 ||
        gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9) < 0 ||
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                             GNUTLS_FSAN_SET) < 0 ||
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, 4,
                                             GNUTLS_FSAN_APPEND) < 0 ||
        gnutls_x509_crt_set_basic_constraints(crt, 1, -1) < 0 ||
        gnutls_x509_crt_set_key_usage(
            crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN) < 0 ||
        gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0) < 0 ||
        gnutls_x509_crt_set_key(crt, key) < 0 ||
        gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) < 0)
      break;
    if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &certPem) < 0) break;
    if (gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &keyPem) < 0) break;
    std::ofstream(certPath) << std::string(reinterpret_cast<char*>(certPem.data), certPem.size);
    std::ofstream(keyPath) << std::string(reinterpret_cast<char*>(keyPem.data), keyPem.size);
    ok = true;
  } while (false);
  gnutls_free(certPem.data);
  gnutls_free(keyPem.data);
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  return ok;
}

// ---- the server under test and the client ----

struct ServerOptions {
  std::string masq;
  std::vector<std::string> protect;
  // The echo peers of most tests live on loopback, which the program's
  // policy refuses; empty leaves the runner's default policy.
  std::vector<std::string> targetSwitches = {"--allow-private-targets"};
  // Host part of the listen address, and where the client connects.
  std::string listenHost = "127.0.0.1";
  std::string connectHost = "127.0.0.1";
};

ServerOptions MasqOptions(std::string masq) {
  ServerOptions o;
  o.masq = std::move(masq);
  return o;
}

class Env : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    ASSERT_TRUE(WriteSelfSigned(Cert(), dir_->File("key.pem")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Cert() { return dir_->File("cert.pem"); }

  // Starts hysrv-run on a fresh loopback port and waits until it listens.
  // `port` 0 picks a free one.
  std::unique_ptr<Subprocess> StartServer(const ServerOptions& o, const std::string& dataDir,
                                          uint16_t port = 0) {
    // The port is probed on the family the client will use: a "[::]"
    // listener also takes the IPv4 port.
    const bool v6 = o.connectHost.find(':') != std::string::npos;
    port_ = port ? port : FreeUdpPort(v6);
    connectHost_ = v6 ? "[" + o.connectHost + "]" : o.connectHost;
    std::vector<std::string> args = {"--listen",   o.listenHost + ":" + std::to_string(port_),
                                     "--password", kPassword,
                                     "--cert",     Cert(),
                                     "--key",      dir_->File("key.pem")};
    if (!o.masq.empty()) args.insert(args.end(), {"--masq", o.masq});
    if (!dataDir.empty()) args.insert(args.end(), {"--data", dataDir});
    for (const auto& p : o.protect) args.insert(args.end(), {"--protect", p});
    args.insert(args.end(), o.targetSwitches.begin(), o.targetSwitches.end());
    auto p = std::make_unique<Subprocess>(HYSRV_RUN_BIN, args);
    // Printed once the socket is bound; a runner that fails exits and
    // closes stderr instead.
    if (!p->WaitForStderr("hysrv-run: listening on ", 2min))
      ADD_FAILURE() << "hysrv-run did not start listening; stderr: " << p->Stderr();
    return p;
  }

  // SIGTERM must close the host and its files and end the runner with 0.
  static void Stop(Subprocess& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(15s), 0) << p.Stderr();
  }

  struct ClientRun {
    int exitCode;
    Json out;
    std::string raw;
  };

  std::vector<std::string> ClientArgs() const {
    return {"-server",   connectHost_ + ":" + std::to_string(port_),
            "-sni",      "localhost",
            "-ca",       Cert(),
            "-password", kPassword,
            "-timeout",  "20s"};
  }

  ClientRun Client(const std::vector<std::string>& command, std::vector<std::string> flags = {},
                   std::chrono::seconds limit = 40s) {
    std::vector<std::string> args = ClientArgs();
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), command.begin(), command.end());
    RunResult r = interop::Run(HY2CLIENT_BIN, args, limit);
    ClientRun c{r.exitCode, Json(), r.out};
    // The result is the last line; "idle" prints others first.
    std::string last = r.out;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    if (auto nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
    auto parsed = base::json::Parse(last);
    if (parsed.ok()) c.out = *parsed;
    if (!parsed.ok() || c.exitCode != 0) {
      c.raw += "\nstderr: " + r.err;
    }
    return c;
  }

  // Bulk transfers in a sanitizer build on a loaded machine take minutes;
  // the limits only stop a hang.
  ClientRun BulkClient(const std::vector<std::string>& command,
                       std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"-timeout", "240s"});
    return Client(command, flags, 250s);
  }

  static Json ReadJsonFile(const std::string& path) {
    auto text = base::ReadFile(path);
    if (!text.ok()) {
      ADD_FAILURE() << "read " << path << ": " << text.error().message();
      return Json();
    }
    auto j = base::json::Parse(*text);
    if (!j.ok()) {
      ADD_FAILURE() << "parse " << path << ": " << j.error().message();
      return Json();
    }
    return *j;
  }

  static std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

  static std::vector<Json> SessionsWithId(const Json& clients, const std::string& id) {
    std::vector<Json> out;
    if (!clients.is_object() || !clients.contains("sessions")) return out;
    for (const auto& s : clients["sessions"]) {
      if (s.value("id", "") == id) out.push_back(s);
    }
    return out;
  }

  static testsupport::TempDir* dir_;
  uint16_t port_ = 0;
  std::string connectHost_ = "127.0.0.1";
};

testsupport::TempDir* Env::dir_ = nullptr;

TEST_F(Env, AuthenticatedSessionIsLoggedRecordedAndCounted) {
  testsupport::TempDir data;
  auto srv = StartServer({}, data.path());
  auto r = Client({"auth"}, {"-rx", "1048576"});
  ASSERT_EQ(r.exitCode, 0) << r.raw;
  EXPECT_EQ(r.out["status"], 233);
  EXPECT_EQ(r.out["headers"].value("Hysteria-Udp", ""), "true");
  EXPECT_FALSE(r.out["headers"].value("Hysteria-Cc-Rx", "").empty());
  const std::string clientPort = PortOf(r.out.value("local", ""));
  ASSERT_FALSE(clientPort.empty());

  // The runner's event lines: one connect with the client's address, its
  // declared rate and a 32-digit id, then one clean disconnect of that id.
  std::smatch m;
  std::string connect =
      srv->WaitForLine([](const std::string& l) { return l.rfind("connect: ", 0) == 0; }, 10s);
  const std::regex connectRe("connect: 127\\.0\\.0\\.1:(\\d+) id=([0-9a-f]{32}) tx=1048576");
  ASSERT_TRUE(std::regex_match(connect, m, connectRe)) << connect;
  EXPECT_EQ(m[1].str(), clientPort);
  const std::string id = m[2].str();
  std::string disconnect =
      srv->WaitForLine([](const std::string& l) { return l.rfind("disconnect: ", 0) == 0; }, 10s);
  EXPECT_EQ(disconnect, "disconnect: 127.0.0.1:" + clientPort + " id=" + id);

  // A second authentication gets a different id.
  ASSERT_EQ(Client({"auth"}).exitCode, 0);
  std::string second = srv->WaitForLine(
      [&](const std::string& l) { return l.rfind("connect: ", 0) == 0 && l != connect; }, 10s);
  EXPECT_EQ(second.find(id), std::string::npos) << second;

  Stop(*srv);
  Json clients = ReadJsonFile(data.File("clients.json"));
  auto sessions = SessionsWithId(clients, id);
  ASSERT_EQ(sessions.size(), 1u) << clients.dump();
  EXPECT_EQ(sessions[0].value("clientIP", ""), "127.0.0.1");
  EXPECT_EQ(std::to_string(sessions[0].value("clientPort", 0)), clientPort);
  EXPECT_TRUE(sessions[0].contains("endedAt"));
  EXPECT_FALSE(sessions[0].contains("disconnErr"));
  EXPECT_EQ(clients["sessions"].size(), 2u);
  Json stats = ReadJsonFile(data.File("stats.json"));
  EXPECT_EQ(stats.value("totalConns", -1), 2);
}

// The client's address as the log line and the session record show it:
// IPv6 in brackets in the line, bare in the record, and an IPv4 client of a
// dual-stack listener as plain IPv4.
TEST_F(Env, ClientAddressIsShownPerFamily) {
  struct Case {
    std::string listenHost, connectHost, linePrefix, recordIP;
  };
  const Case cases[] = {
      {"[::1]", "::1", "connect: [::1]:", "::1"},
      {"[::]", "127.0.0.1", "connect: 127.0.0.1:", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listenHost + " <- " + c.connectHost);
    testsupport::TempDir data;
    auto srv = StartServer(
        ServerOptions{
            .masq = "", .protect = {}, .listenHost = c.listenHost, .connectHost = c.connectHost},
        data.path());
    auto r = Client({"auth"});
    ASSERT_EQ(r.exitCode, 0) << r.raw;
    const std::string port = PortOf(r.out.value("local", ""));
    std::string line =
        srv->WaitForLine([](const std::string& l) { return l.rfind("connect: ", 0) == 0; }, 10s);
    EXPECT_EQ(line.rfind(c.linePrefix + port + " id=", 0), 0u) << line;
    Stop(*srv);
    Json clients = ReadJsonFile(data.File("clients.json"));
    ASSERT_EQ(clients["sessions"].size(), 1u);
    EXPECT_EQ(clients["sessions"][0].value("clientIP", ""), c.recordIP);
    EXPECT_EQ(std::to_string(clients["sessions"][0].value("clientPort", 0)), port);
  }
}

TEST_F(Env, WrongPasswordSeesOnlyTheMasquerade) {
  struct Case {
    std::string masq;
    int status;
    std::string location;
    std::string body;
  };
  const Case cases[] = {
      {"", 404, "", "404 page not found\n"},
      {"https://masq.example", 302, "https://masq.example/auth", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.masq);
    testsupport::TempDir data;
    auto srv = StartServer(MasqOptions(c.masq), data.path());
    auto r = Client({"auth"}, {"-password", "wrong"});
    EXPECT_EQ(r.exitCode, 1) << r.raw;
    EXPECT_EQ(r.out["status"], c.status) << r.raw;
    EXPECT_EQ(r.out.value("location", ""), c.location);
    if (c.status == 404) {
      EXPECT_EQ(r.out.value("body", ""), c.body);
    }
    // A refused attempt leaves the connection as unauthenticated as before.
    TcpEcho echo;
    auto raw = Client({"tcp-after-failed-auth", echo.addr()}, {"-password", "wrong"});
    EXPECT_EQ(raw.exitCode, 0) << raw.raw;
    EXPECT_EQ(raw.out.value("auth_status", 0), c.status);
    EXPECT_EQ(echo.accepted(), 0);
    Stop(*srv);
    for (const auto& line : srv->Lines()) {
      EXPECT_NE(line.rfind("connect: ", 0), 0u) << line;
      EXPECT_NE(line.rfind("disconnect: ", 0), 0u) << line;
    }
    // The store writes only when it has something; if it wrote, no session.
    if (base::ReadFile(data.File("clients.json")).ok()) {
      Json clients = ReadJsonFile(data.File("clients.json"));
      EXPECT_TRUE(clients["sessions"].empty()) << clients.dump();
    }
    Json stats = ReadJsonFile(data.File("stats.json"));
    EXPECT_EQ(stats.value("totalConns", -1), 0);
  }
}

TEST_F(Env, PlainRequestsGetTheMasqueradeAnswer) {
  struct Case {
    std::string masq;
    std::string path;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"", "/index.html?x=1", 404, ""},
      {"https://masq.example", "/some/path?q=1&r=2", 302, "https://masq.example/some/path"},
      // The joint is taken literally: no slash added or removed.
      {"https://masq.example/", "/a", 302, "https://masq.example//a"},
      {"https://masq.example/base", "/", 302, "https://masq.example/base/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.masq + " " + c.path);
    auto srv = StartServer(MasqOptions(c.masq), "");
    // Several requests over one connection, as a browser visit makes.
    auto r = Client({"get", c.path}, {"-repeat", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.raw;
    EXPECT_EQ(r.out["statuses"], Json::array({c.status, c.status, c.status}));
    EXPECT_EQ(r.out.value("location", ""), c.location);
    if (c.status == 404) {
      EXPECT_EQ(r.out.value("body", ""), "404 page not found\n");
    }
    Stop(*srv);
  }
}

TEST_F(Env, ProxyStreamBeforeAuthenticationIsNotServed) {
  TcpEcho echo;
  auto srv = StartServer({}, "");
  auto r = Client({"tcp-raw-before-auth", echo.addr()});
  EXPECT_EQ(r.exitCode, 0) << r.raw;
  EXPECT_EQ(r.out.value("refused", false), true) << r.raw;
  // The connection goes on as plain HTTP/3 and gets the masquerade.
  EXPECT_EQ(r.out.value("http_after", 0), 404) << r.raw;
  EXPECT_EQ(echo.accepted(), 0) << "the target was dialled for an unauthenticated client";
  Stop(*srv);
  for (const auto& line : srv->Lines()) EXPECT_NE(line.rfind("connect: ", 0), 0u) << line;
}

TEST_F(Env, TcpRelayMovesLargeTransfersIntactBothWays) {
  TcpEcho echo;
  testsupport::TempDir data;
  auto srv = StartServer({}, data.path());
  const int64_t kBytes = 24 << 20;
  auto r = BulkClient({"tcp-echo", echo.addr(), std::to_string(kBytes)});
  ASSERT_EQ(r.exitCode, 0) << r.raw;
  EXPECT_EQ(r.out.value("bytes", int64_t{0}), kBytes);
  EXPECT_EQ(echo.accepted(), 1);
  // Many streams at once on one connection, each checked on its own.
  const int64_t kEach = 1 << 20;
  auto many = BulkClient({"tcp-echo", echo.addr(), std::to_string(kEach)}, {"-streams", "16"});
  ASSERT_EQ(many.exitCode, 0) << many.raw;
  EXPECT_EQ(echo.accepted(), 17);
  Stop(*srv);
  // Both directions are counted, against the host's totals and the session.
  Json stats = ReadJsonFile(data.File("stats.json"));
  EXPECT_EQ(stats.value("bytesUp", int64_t{0}), kBytes + 16 * kEach);
  EXPECT_EQ(stats.value("bytesDown", int64_t{0}), kBytes + 16 * kEach);
  Json clients = ReadJsonFile(data.File("clients.json"));
  ASSERT_EQ(clients["sessions"].size(), 2u);
  EXPECT_EQ(clients["sessions"][0].value("bytesUp", int64_t{0}), kBytes);
  EXPECT_EQ(clients["sessions"][0].value("bytesDown", int64_t{0}), kBytes);
  EXPECT_EQ(clients["sessions"][1].value("bytesUp", int64_t{0}), 16 * kEach);
}

TEST_F(Env, DialFailureIsAnsweredWithTheReason) {
  auto srv = StartServer({}, "");
  auto r =
      Client({"tcp-dial-fail", "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())});
  ASSERT_EQ(r.exitCode, 0) << r.raw;
  EXPECT_EQ(r.out["status"], 1);
  std::string msg = r.out.value("message", "");
  EXPECT_NE(msg.find("refused"), std::string::npos) << msg;
  EXPECT_EQ(r.out.value("trailing_bytes", -1), 0);
  // The failure ends that stream only: the same server still relays.
  TcpEcho echo;
  EXPECT_EQ(Client({"tcp-echo", echo.addr(), "1000"}).exitCode, 0);
  Stop(*srv);
}

TEST_F(Env, UdpEchoIsFragmentedAndReassembledBothWays) {
  UdpEcho echo;
  testsupport::TempDir data;
  auto srv = StartServer({}, data.path());
  // 4000 bytes fit neither the client's datagrams nor the server's.
  auto r = Client({"udp-echo", echo.addr(), "4000"});
  ASSERT_EQ(r.exitCode, 0) << r.raw;
  EXPECT_EQ(r.out.value("bytes", 0), 4000);
  EXPECT_GE(r.out.value("sent_fragments", 0), 4);
  EXPECT_GT(r.out.value("reply_fragment_count", 0), 1);
  EXPECT_EQ(r.out.value("from", ""), echo.addr());
  EXPECT_GE(echo.received(), 1);
  // A small one goes whole.
  auto small = Client({"udp-echo", echo.addr(), "100"});
  ASSERT_EQ(small.exitCode, 0) << small.raw;
  EXPECT_EQ(small.out.value("reply_fragment_count", 0), 1);
  Stop(*srv);
  Json stats = ReadJsonFile(data.File("stats.json"));
  EXPECT_GE(stats.value("bytesUp", int64_t{0}), 4100);
  EXPECT_GE(stats.value("bytesDown", int64_t{0}), 4100);
}

TEST_F(Env, ProtectedLocalAddressIsRefusedOthersStayReachable) {
  // A stand-in for the dashboard, with a UDP service on the same port number.
  TcpEcho dashboard;
  UdpEcho dashboardUdp(dashboard.port());
  TcpEcho other;
  UdpEcho otherUdp;
  const std::string port = std::to_string(dashboard.port());
  auto srv = StartServer(ServerOptions{.masq = "", .protect = {"127.0.0.1:" + port}}, "");

  for (const std::string host : {"127.0.0.1", "localhost", "0.0.0.0", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    auto r = Client({"tcp-dial-fail", host + ":" + port});
    EXPECT_EQ(r.exitCode, 0) << r.raw;
    EXPECT_NE(r.out.value("message", "").find("protected"), std::string::npos) << r.raw;
  }
  EXPECT_EQ(dashboard.accepted(), 0);

  auto u = Client({"udp-echo", "127.0.0.1:" + port, "100"}, {"-reply-wait", "300ms"});
  EXPECT_EQ(u.exitCode, 1) << u.raw;
  EXPECT_EQ(dashboardUdp.received(), 0);

  EXPECT_EQ(Client({"tcp-echo", other.addr(), "5000"}).exitCode, 0);
  EXPECT_EQ(Client({"udp-echo", otherUdp.addr(), "100"}).exitCode, 0);
  Stop(*srv);
}

// The host in-process, so that its counters can be read between a Close and
// the next New, with the quic-go client as the peer.
TEST_F(Env, CountersAndTotalsAcrossCloseAndNew) {
  TcpEcho echo;
  testsupport::TempDir data;
  auto chain = base::ReadFile(Cert());
  auto key = base::ReadFile(dir_->File("key.pem"));
  ASSERT_TRUE(chain.ok() && key.ok());
  auto cert = base::TlsCertificate::FromPem(*chain, *key);
  ASSERT_TRUE(cert.ok()) << cert.error().message();

  struct Running {
    std::unique_ptr<hysrv::Server> server;
    std::thread runner;
  };
  // Disconnects arrive after the client has gone. The server lowers its
  // count before it logs the line, so waking on each line and reading the
  // count again cannot miss the last one.
  std::mutex eventsMu;
  std::condition_variable eventLogged;
  auto settled = [&](hysrv::Server& s) {
    std::unique_lock lock(eventsMu);
    eventLogged.wait_for(lock, 2min, [&] { return s.Stats().connected == 0; });
    return s.Stats();
  };
  auto start = [&]() -> Running {
    hysrv::Config cfg;
    cfg.listenAddr = "127.0.0.1:0";
    cfg.password = kPassword;
    cfg.certificates = {*cert};
    cfg.statsPath = data.File("stats.json");
    cfg.targets.allowLoopback = true;  // the echo peer
    cfg.onEvent = [&](const std::string&) {
      std::lock_guard lock(eventsMu);
      eventLogged.notify_all();
    };
    auto s = hysrv::New(std::move(cfg));
    if (!s.ok()) {
      ADD_FAILURE() << s.error().message();
      return {};
    }
    Running r{std::move(*s), {}};
    port_ = static_cast<uint16_t>(std::stoi(PortOf(r.server->ListenAddress())));
    r.runner = std::thread([srv = r.server.get()] { (void)srv->Run(); });
    return r;
  };
  auto stop = [](Running& r) {
    EXPECT_TRUE(r.server->Close().ok());
    r.runner.join();
  };

  Running first = start();
  ASSERT_TRUE(first.server);
  ASSERT_EQ(Client({"auth"}).exitCode, 0);
  ASSERT_EQ(Client({"tcp-echo", echo.addr(), "100000"}).exitCode, 0);
  EXPECT_EQ(Client({"auth"}, {"-password", "nope"}).exitCode, 1);
  hysrv::Stats s1 = settled(*first.server);
  EXPECT_EQ(s1.connected, 0);
  EXPECT_EQ(s1.totalConns, 2);
  EXPECT_EQ(s1.totalAuthed, 2);
  EXPECT_EQ(s1.authFailed, 1);
  EXPECT_EQ(s1.bytesUp, 100000);
  EXPECT_EQ(s1.bytesDown, 100000);
  EXPECT_EQ(s1.lifetimeConns, 2);
  stop(first);
  Json saved = ReadJsonFile(data.File("stats.json"));
  EXPECT_EQ(saved.value("totalConns", -1), 2);
  EXPECT_EQ(saved.value("bytesUp", int64_t{-1}), 100000);

  Running second = start();
  ASSERT_TRUE(second.server);
  hysrv::Stats fresh = second.server->Stats();
  EXPECT_EQ(fresh.totalConns, 0);
  EXPECT_EQ(fresh.authFailed, 0);
  EXPECT_EQ(fresh.lifetimeConns, 2);
  EXPECT_EQ(fresh.lifetimeBytesDown, 100000);
  ASSERT_EQ(Client({"tcp-echo", echo.addr(), "5000"}).exitCode, 0);
  hysrv::Stats s2 = settled(*second.server);
  EXPECT_EQ(s2.totalConns, 1);
  EXPECT_EQ(s2.bytesUp, 5000);
  EXPECT_EQ(s2.lifetimeConns, 3);
  EXPECT_EQ(s2.lifetimeBytesUp, 105000);
  EXPECT_EQ(s2.lifetimeBytesDown, 105000);
  stop(second);
  auto text = base::ReadFile(data.File("stats.json"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"totalConns\": 3,\n  \"bytesUp\": 105000,\n  \"bytesDown\": 105000\n}");
}

// A server that dies without closing its connections (a crash, a kill during
// an update) and comes back on the same port: its clients learn at their
// next packet that the connection is gone, through a stateless reset made
// with the secret kept in the data directory.
TEST_F(Env, ClientsOfAKilledServerAreResetByItsSuccessor) {
  testsupport::TempDir data;
  auto first = StartServer(ServerOptions{}, data.path());
  std::vector<std::string> args = ClientArgs();
  args.push_back("hold");
  Subprocess client(HY2CLIENT_BIN, args);
  ASSERT_FALSE(client.WaitForLine([](const std::string& l) { return l == "ready"; }, 20s).empty())
      << client.Stderr();
  first->Signal(SIGKILL);
  first->Wait(10s);
  EXPECT_TRUE(testsupport::HasMode(data.File("quic-reset.key"), 0600));

  auto second = StartServer(ServerOptions{}, data.path(), port_);
  // Without a reset the client would wait out its 30-second idle time-out
  // and then hit its own 20-second limit.
  std::string last =
      client.WaitForLine([](const std::string& l) { return l.rfind("{", 0) == 0; }, 25s);
  ASSERT_FALSE(last.empty()) << client.Stderr();
  auto result = base::json::Parse(last);
  ASSERT_TRUE(result.ok()) << last;
  EXPECT_EQ((*result)["ok"], true) << last;
  EXPECT_NE((*result)["error"].get<std::string>().find("stateless reset"), std::string::npos)
      << last;
  EXPECT_EQ(client.Wait(5s), 0);
  Stop(*second);
}

// ---- the targets clients may reach ----

// The runner with the program's own policy relays to the internet only:
// this machine (its loopback, by address or by a name) and the owner's
// network are refused with the reason, and nothing reaches them.
class TargetReachTest : public Env {
 protected:
  void SetUp() override {
    lab_ = std::make_unique<LanLab>(std::vector<std::string>{
        "127.0.0.1 localhost", "::1 localhost", std::string(kLanHostAddress) + " mixed.lab.test",
        std::string(kInternetHostAddress) + " mixed.lab.test",
        std::string(kLanHostAddress) + " printer.lab.test"});
    ASSERT_EQ(lab_->error(), "");
    // One port on both of the LAN host's addresses, so that a name's two
    // answers differ only in the address, and each echo counts its own.
    lanTcp_ = std::make_unique<TcpEcho>(
        testsupport::BoundSocket{lab_->LanHostSocket(SOCK_STREAM, kLanHostAddress)});
    netTcp_ = std::make_unique<TcpEcho>(testsupport::BoundSocket{
        lab_->LanHostSocket(SOCK_STREAM, kInternetHostAddress, lanTcp_->port())});
    lanUdp_ = std::make_unique<UdpEcho>(
        testsupport::BoundSocket{lab_->LanHostSocket(SOCK_DGRAM, kLanHostAddress)});
    netUdp_ = std::make_unique<UdpEcho>(testsupport::BoundSocket{
        lab_->LanHostSocket(SOCK_DGRAM, kInternetHostAddress, lanUdp_->port())});
  }

  ServerOptions Policy(std::vector<std::string> switches) {
    ServerOptions o;
    o.targetSwitches = {"--public-block", kInternetBlock};
    o.targetSwitches.insert(o.targetSwitches.end(), switches.begin(), switches.end());
    return o;
  }

  std::string Lan(const char* host, const TcpEcho& echo) const {
    return std::string(host) + ":" + std::to_string(echo.port());
  }
  std::string Lan(const char* host, const UdpEcho& echo) const {
    return std::string(host) + ":" + std::to_string(echo.port());
  }

  // Each target is refused with `reason` in the answer, and the echo
  // servers behind them see nothing.
  void ExpectTcpRefused(const std::vector<std::string>& targets, const std::string& reason) {
    for (const auto& target : targets) {
      SCOPED_TRACE(target);
      auto r = Client({"tcp-dial-fail", target});
      EXPECT_EQ(r.exitCode, 0) << r.raw;
      EXPECT_EQ(r.out.value("message", ""), "target " + target + " is refused: " + reason +
                                                " cannot be reached through the proxy")
          << r.raw;
    }
  }

  std::unique_ptr<LanLab> lab_;
  std::unique_ptr<TcpEcho> lanTcp_, netTcp_;
  std::unique_ptr<UdpEcho> lanUdp_, netUdp_;
};

TEST_F(TargetReachTest, ByDefaultOnlyTheInternetIsReached) {
  TcpEcho local;  // on this machine's loopback
  UdpEcho localUdp;
  testsupport::TempDir data;
  auto srv = StartServer(Policy({}), data.path());

  ExpectTcpRefused({local.addr(), "localhost:" + std::to_string(local.port())},
                   "this machine's loopback");
  ExpectTcpRefused({Lan(kLanHostAddress, *lanTcp_), Lan("printer.lab.test", *lanTcp_)},
                   "a private network");
  ExpectTcpRefused({Lan(kOwnLanAddress, *lanTcp_), Lan(kOwnPublicAddress, *lanTcp_)},
                   "an address of this machine");
  EXPECT_EQ(lanTcp_->accepted(), 0);
  EXPECT_EQ(local.accepted(), 0);

  for (const std::string target :
       {Lan(kLanHostAddress, *lanUdp_), Lan("printer.lab.test", *lanUdp_), localUdp.addr()}) {
    SCOPED_TRACE(target);
    auto u = Client({"udp-echo", target, "100"}, {"-reply-wait", "500ms"});
    EXPECT_EQ(u.exitCode, 1) << u.raw;
  }
  EXPECT_EQ(lanUdp_->received(), 0);
  EXPECT_EQ(localUdp.received(), 0);

  // The "internet" host is reached by address, and a name with a private
  // and a public answer is dialled on the public one alone.
  EXPECT_EQ(Client({"tcp-echo", Lan(kInternetHostAddress, *lanTcp_), "5000"}).exitCode, 0);
  auto mixed = Client({"tcp-echo", Lan("mixed.lab.test", *lanTcp_), "5000"});
  EXPECT_EQ(mixed.exitCode, 0) << mixed.raw;
  EXPECT_EQ(netTcp_->accepted(), 2);
  EXPECT_EQ(Client({"udp-echo", Lan(kInternetHostAddress, *lanUdp_), "100"}).exitCode, 0);
  EXPECT_EQ(Client({"udp-echo", Lan("mixed.lab.test", *lanUdp_), "100"}).exitCode, 0);
  EXPECT_EQ(netUdp_->received(), 2);
  EXPECT_EQ(lanTcp_->accepted(), 0);
  EXPECT_EQ(lanUdp_->received(), 0);

  Stop(*srv);
  // Each refused client's session counts its refusals; the others none.
  Json clients = ReadJsonFile(data.File("clients.json"));
  int refusedSessions = 0;
  for (const auto& session : clients["sessions"]) {
    if (session.value("refused", 0) > 0) ++refusedSessions;
  }
  EXPECT_EQ(refusedSessions, 9) << clients.dump();
  EXPECT_EQ(clients["sessions"].size(), 13u);

  std::string log;
  for (const auto& line : srv->Lines()) log += line + "\n";
  EXPECT_NE(log.find("target " + Lan(kLanHostAddress, *lanUdp_) + " is refused: a private network"),
            std::string::npos)
      << log;
}

TEST_F(TargetReachTest, LanAccessOpensTheOwnersNetworkButNotThisMachine) {
  TcpEcho local;
  auto srv = StartServer(Policy({"--allow-lan"}), "");
  EXPECT_EQ(Client({"tcp-echo", Lan(kLanHostAddress, *lanTcp_), "5000"}).exitCode, 0);
  EXPECT_EQ(Client({"tcp-echo", Lan("printer.lab.test", *lanTcp_), "5000"}).exitCode, 0);
  EXPECT_EQ(lanTcp_->accepted(), 2);
  EXPECT_EQ(Client({"udp-echo", Lan(kLanHostAddress, *lanUdp_), "100"}).exitCode, 0);
  EXPECT_EQ(lanUdp_->received(), 1);

  ExpectTcpRefused({local.addr()}, "this machine's loopback");
  ExpectTcpRefused({Lan(kOwnLanAddress, *lanTcp_)}, "an address of this machine");
  EXPECT_EQ(local.accepted(), 0);
  EXPECT_EQ(lanTcp_->accepted(), 2);
  Stop(*srv);
}

}  // namespace
}  // namespace interop

// Every test here runs in network and mount namespaces of its own, so that
// the ones that build a small network (lan_lab.h) touch nothing of the
// machine's, and the others are left alone by them.
int main(int argc, char** argv) {
  std::string why;
  if (!interop::EnterPrivateNetwork(why))
    std::fprintf(stderr, "interop: no private network (%s); the tests that need one fail\n",
                 why.c_str());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
