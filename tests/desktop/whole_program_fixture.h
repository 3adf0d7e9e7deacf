#pragma once
// The whole program against real local peers: pebble and its DNS server for
// the certificate, a fake DNSPod, a fake IPv6 echo, a fake geolocation
// service, a fake update server; the quic-go client goes through the proxy.
// Shared by the tests of the Linux program and of the Windows one under wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/fake_dnspod.h"
#include "support/fake_igd.h"
#include "support/local_http_server.h"
#include "support/pebble.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/txt_dns.h"

namespace wholeprogram {

// Characters that a share link must encode, so that the link's round trip
// through the quic-go client proves the encoding.
inline constexpr const char* kPassword = "pr@xy:pw/?#&%+ 密码\"";

// Echoes each TCP connection until the client's FIN.
class TcpEcho {
 public:
  TcpEcho() {
    fd_ = testsupport::ListenLoopbackTcp(0, 16, &port_);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([c] {
          char buf[32768];
          ssize_t n;
          while ((n = read(c, buf, sizeof buf)) > 0) {
            if (write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          close(c);
        });
      }
    });
  }
  ~TcpEcho() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// The program's peers on loopback and the dashboard API; a test's Launch
// decides how the program runs.
class WholeProgramTest : public ::testing::Test {
 protected:
  virtual std::string ConfigPath() const { return dir.File("config.json"); }
  virtual std::string DataPath() const { return dir.File("data"); }

  void SetUp() override {
    ASSERT_TRUE(pebble.ok()) << pebble.error();
    ASSERT_TRUE(txtDns.ok());
    dnspod.AddDomain("example.test");
    // The DNS-01 answers go where pebble looks for them, and, unless
    // withheld, where the program's propagation check looks.
    dnspod.OnChange([this](const std::string& action, const testsupport::DnspodRecord& r) {
      if (r.type != "TXT") return;
      const std::string host = r.name + "." + r.domain + ".";
      if (action == "Record.Remove") {
        pebble.ClearTxt(host);
        txtDns.ClearTxt(host);
        return;
      }
      pebble.SetTxt(host, r.value);
      if (!withhold) txtDns.SetTxt(host, r.value);
    });
    dnspod.Start();

    echo6.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("2001:db8::42\n", "text/plain");
    });
    echo6.Start();
    geo.server().Get(R"(/json/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++geoLookups;
      res.set_content(R"({"status":"success","country":"Testland","regionName":"North",)"
                      R"("city":"Loopville","isp":"Lo Net","query":"127.0.0.1"})",
                      "application/json");
    });
    geo.Start();
    updates.server().Get("/apps/vandro-server/linux/latest.json",
                         [](const httplib::Request&, httplib::Response& res) {
                           res.set_content(R"({"version":"0.3.1","notes":"","size":0,)"
                                           R"("url":"","sha256":""})",
                                           "application/json");
                         });
    updates.Start();

    base::json::OrderedJson endpoints = {
        {"acmeProduction", pebble.directoryUrl()},
        {"acmeStaging", pebble.directoryUrl()},
        {"dnspodAPI", dnspod.baseUrl()},
        {"geoAPI", geo.origin()},
        {"ipv6Echo", {echo6.origin() + "/"}},
        {"updateBase", updates.origin()},
        {"dnsResolvers", {txtDns.addr()}},
        {"caFile", pebble.caFile()},
        // A client on ::1 stands for one from outside; 127.0.0.1 stays local.
        {"reachAliases", {"::1=2001:db8::7"}},
        {"upnpRootDesc", router.rootDescUrl()},
        // The echo targets of the relays listen on loopback.
        {"allowLoopbackTargets", true},
    };
    ASSERT_TRUE(
        base::WriteFileOwnerOnly(dir.File("endpoints.json"), base::json::DumpCompact(endpoints))
            .ok());
    ASSERT_TRUE(base::WriteFileOwnerOnly(dir.File("root.pem"), pebble.issuingRootPem()).ok());

    dashPort = testsupport::FreeLoopbackPort();
    udpPort = testsupport::FreeLoopbackPort();
    // Only what a first run would not have: a free dashboard port, and no
    // auto-start so the test drives the start itself.
    ASSERT_TRUE(base::WriteFileOwnerOnly(ConfigPath(), R"({"dashboardAddr":"127.0.0.1:)" +
                                                           std::to_string(dashPort) +
                                                           R"(","autoStart":false})")
                    .ok());
  }

  virtual std::unique_ptr<testsupport::Program> Launch() {
    return std::make_unique<testsupport::Program>(
        ORADESK_BINARY,
        std::vector<std::string>{"-config", ConfigPath(), "-storage", DataPath(), "-no-open"},
        std::map<std::string, std::string>{{"ORADESK_ENDPOINTS", dir.File("endpoints.json")},
                                           {"XDG_RUNTIME_DIR", dir.path()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}},
        dir.path());
  }

  // The form, as the page sends it.
  std::string Form() const {
    base::json::OrderedJson form = {
        {"subdomain", "hy"},     {"zone", "example.test"},
        {"email", ""},           {"dnspodToken", "4242,sekrit"},
        {"password", kPassword}, {"listen", listenHost + ":" + std::to_string(udpPort)},
        {"masqURL", ""},         {"autoStart", true},
        {"acmeStaging", false},
    };
    return base::json::DumpCompact(form);
  }

  // Launches the program and fills in the form.
  std::unique_ptr<testsupport::Program> LaunchAndConfigure() {
    auto program = Launch();
    // Only a hang guard: a Windows program under wine on a loaded machine
    // takes well over ten seconds to open its dashboard.
    EXPECT_TRUE(testsupport::Eventually([&] { return !State().is_null() || !program->Running(); },
                                        std::chrono::seconds(120)))
        << program->Err();
    EXPECT_TRUE(program->Running()) << program->Err();
    auto put = Api("PUT", "/api/config", Form());
    EXPECT_TRUE(put && put->status == 204);
    return program;
  }

  std::vector<testsupport::DnspodRecord> TxtRecords() const {
    std::vector<testsupport::DnspodRecord> out;
    for (const auto& r : dnspod.Records()) {
      if (r.type == "TXT") out.push_back(r);
    }
    return out;
  }

  httplib::Result Api(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    httplib::Client client("127.0.0.1", dashPort);
    client.set_read_timeout(std::chrono::seconds(40));
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    return client.send(req);
  }

  std::string Logs() {
    auto res = Api("GET", "/api/logs");
    return res ? res->body : "(no logs)";
  }

  base::json::Json State() {
    auto res = Api("GET", "/api/state");
    if (!res || res->status != 200) return nullptr;
    auto j = base::json::Parse(res->body);
    return j.ok() ? *j : base::json::Json(nullptr);
  }

  // Starts the service over the API and returns the state it settles in
  // ("running" or "error"); a start refused or never settling fails the test.
  base::json::Json StartAndSettle(std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto start = Api("POST", "/api/start");
    EXPECT_TRUE(start && start->status == 202) << Logs();
    base::json::Json state;
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          state = State();
          return !state.is_null() && (state["state"] == "running" || state["state"] == "error");
        },
        limit))
        << state.dump() << Logs();
    return state;
  }

  testsupport::Pebble pebble;
  testsupport::TxtDns txtDns;
  // Set: challenge records never show to the program's propagation check,
  // so an issuance waits there (for a minute) until it is cancelled.
  std::atomic<bool> withhold{false};
  testsupport::FakeDnspod dnspod;
  testsupport::LocalHttpServer echo6{"::1"};
  testsupport::LocalHttpServer geo;
  testsupport::LocalHttpServer updates;
  std::atomic<int> geoLookups{0};
  testsupport::FakeIgd router;
  testsupport::TempDir dir;
  int dashPort = 0;
  int udpPort = 0;
  std::string listenHost = "127.0.0.1";
};

}  // namespace wholeprogram
