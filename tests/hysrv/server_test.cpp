/*
 * Checks New, Run, Close and Stats of the hysrv server. New must report setting errors before it
 * touches the listen address, and must report listen and resolve errors with their cause. A fixed
 * certificate list is accepted without a callback. ServerRunTest runs Run on its own thread
 * through std::async and keeps the future, so each test can Close the server and wait for Run
 * before the server is destroyed. stats.json is read at start, written by the save loop and by the
 * first Close, and never touched when reading it failed.
 */
#include "hysrv/server.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/ip/udp.hpp>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/files.h"
#include "support/file_wait.h"
#include "support/temp_dir.h"

namespace hysrv {
namespace {

using namespace std::chrono_literals;

// New and Close never need a handshake, so a callback that refuses is enough.
hy2::CertificateCallback noCertificate() {
  return [](const std::string&) -> base::Result<std::shared_ptr<const base::TlsCertificate>> {
    return base::Error("no certificate in this test");
  };
}

// A throw-away P-256 certificate for "localhost".
base::Result<std::shared_ptr<const base::TlsCertificate>> selfSignedCertificate() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  std::string certPem, keyPem;
  // Each step runs only while rc is non-negative, so the first gnutls failure skips the rest, and
  // its code is turned into the error only after both handles are freed.
  int rc = gnutls_x509_privkey_init(&key);
  if (rc >= 0)
    rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc >= 0) rc = gnutls_x509_crt_init(&crt);
  if (rc >= 0) rc = gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[] = {1};
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  time_t now = time(nullptr);
  // Activation a minute in the past makes the certificate valid at once; it expires an hour later.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt, now - 60);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                              GNUTLS_FSAN_SET);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt, key);
  // Self-signed: the certificate is its own issuer and is signed with its own key.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t out{};
  if (rc >= 0) rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out);
  // out is reused for the key export, so the certificate bytes must be copied and freed before it
  // is overwritten.
  if (rc >= 0) {
    certPem.assign(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    rc = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out);
  }
  if (rc >= 0) {
    keyPem.assign(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
  }
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  if (rc < 0) return base::Error(base::GnutlsErrorText(rc));
  return base::TlsCertificate::FromPem(certPem, keyPem);
}

Config BaseConfig() {
  Config cfg;
  // Port 0 lets the system pick a free port; the password and the refusing callback satisfy New's
  // required settings.
  cfg.listenAddr = "127.0.0.1:0";
  cfg.password = "pw";
  cfg.getCertificate = noCertificate();
  return cfg;
}

TEST(ServerNew, ReportsSettingsAndListenErrors) {
  asio::io_context io;
  // Bound for the whole test so its port stays taken for the "port in use" case.
  asio::ip::udp::socket busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string busyAddr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());

  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    // When true, the message must equal want; otherwise it must start with want, contain wantPart
    // and be longer than want, so a cause follows the prefix.
    bool exact;
    std::string want;  // the whole text, or its start followed by a cause
    std::string wantPart;
  };
  const Case cases[] = {
      // Settings are checked before the (busy) address is touched.
      {"no password", [](Config& c) { c.password = ""; }, true, "hysrv: password is required", ""},
      {"no certificate", [](Config& c) { c.getCertificate = nullptr; }, true,
       "hysrv: must provide GetCertificate or Certificates", ""},
      {"bad protected address", [](Config& c) { c.protectedAddrs = {"127.0.0.1"}; }, true,
       "hysrv: protected address 127.0.0.1: missing port in address", ""},
      {"port in use", [](Config&) {}, false, "listen " + busyAddr + ": ", "address already in use"},
      {"no port", [](Config& c) { c.listenAddr = "127.0.0.1"; }, true,
       "resolve 127.0.0.1: address 127.0.0.1: missing port in address", ""},
      {"unresolvable host", [](Config& c) { c.listenAddr = "bad..name:1"; }, false,
       "resolve bad..name:1: ", ""},
      {"address not on this machine", [](Config& c) { c.listenAddr = "192.0.2.1:1"; }, false,
       "listen 192.0.2.1:1: ", "assign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    // Every case starts from the busy address. The first three cases therefore show that the
    // settings are checked before listening, since they report their own error instead of "address
    // already in use".
    cfg.listenAddr = busyAddr;
    c.change(cfg);
    auto s = New(cfg);
    ASSERT_FALSE(s.ok());
    const std::string& msg = s.error().message();
    if (c.exact) {
      EXPECT_EQ(msg, c.want);
    } else {
      // rfind from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
      EXPECT_NE(msg.find(c.wantPart), std::string::npos) << msg;
      EXPECT_GT(msg.size(), c.want.size()) << "cause missing: " << msg;
    }
  }
}

TEST(ServerNew, FixedCertificatesAloneAreEnough) {
  auto cert = selfSignedCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  Config cfg = BaseConfig();
  cfg.getCertificate = nullptr;
  cfg.certificates = {*cert};
  auto s = New(cfg);
  EXPECT_TRUE(s.ok()) << s.error().message();
}

class ServerRunTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Start(Config cfg) {
    auto s = New(std::move(cfg));
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return nullptr;
    Server* raw = s->get();
    // Run gets a raw pointer while ownership goes back to the caller. Run must have returned, as
    // seen through run, before that unique_ptr releases the server.
    run = std::async(std::launch::async, [raw] { return raw->Run(); });
    return std::move(*s);
  }

  testsupport::TempDir dir;
  std::string statsPath = dir.File("stats.json");
  // A future from std::async blocks in its destructor until Run returns, so the fixture never
  // outlives a running Run.
  std::future<base::Status> run;
};

TEST_F(ServerRunTest, CloseSavesTotalsEndsRunAndFreesThePort) {
  ASSERT_TRUE(
      base::WriteFileOwnerOnly(statsPath, R"({"totalConns": 10, "bytesUp": 5, "bytesDown": 6})")
          .ok());
  Config cfg = BaseConfig();
  cfg.statsPath = statsPath;
  cfg.saveInterval = 1h;  // only Close writes
  auto s = Start(cfg);
  ASSERT_TRUE(s);
  std::string addr = s->ListenAddress();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  ASSERT_NE(addr, "127.0.0.1:0");

  Stats st = s->Stats();
  // The session counter starts at 0, while the lifetime values add the loaded baseline: 0 + 10 =
  // 10 connections, 5 up, 6 down.
  EXPECT_EQ(st.totalConns, 0);
  EXPECT_EQ(st.lifetimeConns, 10);
  EXPECT_EQ(st.lifetimeBytesUp, 5);
  EXPECT_EQ(st.lifetimeBytesDown, 6);
  // Reformat the file so the save is visible even with equal numbers.
  ASSERT_TRUE(
      base::WriteFileOwnerOnly(statsPath, R"({"totalConns":10,"bytesUp":5,"bytesDown":6})").ok());

  // Run is still serving, so a 1 ms wait must report not stopped.
  EXPECT_FALSE(s->WaitStopped(1ms));
  EXPECT_TRUE(s->Close().ok());
  ASSERT_TRUE(s->WaitStopped(10s)) << "Run did not end after Close";
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto status = run.get();
  ASSERT_FALSE(status.ok());
  // Run ends with an error status carrying this text after Close, not with ok.
  EXPECT_EQ(status.error().message(), "server closed");
  // The file now holds the indented form, which proves Close wrote it even though the numbers are
  // unchanged.
  EXPECT_EQ(base::ReadFile(statsPath).value(),
            "{\n  \"totalConns\": 10,\n  \"bytesUp\": 5,\n  \"bytesDown\": 6\n}");
  // The next instance may already keep the file; neither a second Close nor
  // the destructor of this one may write its older totals over it.
  const std::string newer = R"({"totalConns":99,"bytesUp":98,"bytesDown":97})";
  ASSERT_TRUE(base::WriteFileOwnerOnly(statsPath, newer).ok());
  EXPECT_TRUE(s->Close().ok()) << "a second Close";
  s.reset();
  EXPECT_EQ(base::ReadFile(statsPath).value(), newer);

  asio::io_context io;
  asio::ip::udp::socket again(io, asio::ip::udp::v4());
  asio::error_code ec;
  auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // Binding the same port again succeeds only if Close released the server's socket.
  again.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ServerRunTest, SaveLoopWritesWhileRunning) {
  Config cfg = BaseConfig();
  cfg.statsPath = statsPath;
  cfg.saveInterval = 5ms;
  auto s = Start(cfg);
  ASSERT_TRUE(s);
  // The first save creates the file; with no earlier file the baseline is zero, so every total is
  // 0.
  ASSERT_TRUE(testsupport::WaitForFile(statsPath));
  EXPECT_EQ(base::ReadFile(statsPath).value(),
            "{\n  \"totalConns\": 0,\n  \"bytesUp\": 0,\n  \"bytesDown\": 0\n}");
  (void)s->Close();
  EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
}

TEST_F(ServerRunTest, UnreadableStatsFileIsLeftAloneAndReported) {
  // A directory at the stats path makes reading fail, so the keeper records a load error.
  ASSERT_EQ(::mkdir(statsPath.c_str(), 0700), 0);
  std::mutex mu;
  std::vector<std::string> lines;
  Config cfg = BaseConfig();
  cfg.statsPath = statsPath;
  // A 1 ms interval gives the save loop many ticks during the 20 ms sleep, none of which may
  // write.
  cfg.saveInterval = 1ms;
  cfg.onEvent = [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  auto s = Start(cfg);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->StatsLoadError());
  std::this_thread::sleep_for(20ms);
  (void)s->Close();
  // Run may not have begun yet; it must be over before the server goes.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // No .tmp left beside it means no save was even attempted.
  EXPECT_FALSE(base::PathExists(statsPath + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(statsPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::lock_guard lock(mu);
  // The load failure is reported exactly once, as a single "stats: read" line that names the path.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("stats: read " + statsPath + ": ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace hysrv
