/*
 * Drives a real Dashboard behind a DashboardServer on a loopback port, with the App's services
 * replaced by FakeFactory and FakeUpdater, and checks routes, status codes, headers, JSON shapes
 * and their side effects. DashboardTest::Boot builds the App, then the Dashboard over it, then the
 * server over the Dashboard. Call sends one request through httplib, and RawHead writes raw bytes
 * when the exact request or every header line matters. The tests share the log buffer watched by
 * LogWatch, the quit OneShot and the temporary directory that holds config.json and clients.json.
 * StateJson, IsLoopbackPeer and ContentSecurityPolicy are also tested directly, without a server.
 */
#include "desktop/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "desktop/dashboard_server.h"
#include "desktop/fake_services.h"
#include "desktop/log_watch.h"
#include "desktop/share.h"
#include "desktop/static_files.h"
#include "support/temp_dir.h"

namespace {

using desktoptest::FakeFactory;
using desktoptest::FakeUpdater;
using ::testing::HasSubstr;

// Gives "<absent>" for a missing header, so a failed check shows that the header was missing
// rather than that it was empty.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
};

// Sends one request as written and returns the answer's head (status line
// and header lines), so that every header line counts.
std::string RawHead(int port, const std::string& request) {
  // If the socket cannot be made, an empty head is returned, and the callers' StartsWith checks
  // then fail.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // A 5 second receive timeout makes recv fail instead of blocking forever if the server never
    // finishes its head; the loop then stops.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      // Reads only until the blank line that ends the head; any body is left unread.
      while (answer.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  // If the blank line never arrived, find gives npos and substr returns everything that was
  // received.
  return answer.substr(0, answer.find("\r\n\r\n"));
}

// A complete set of settings: the token holds a comma, so it passes Validate, and both secrets
// contain "sekrit" so answers and logs can be searched for leaks.
desktop::Config StoredConfig() {
  desktop::Config cfg;
  cfg.Zone = "example.com";
  cfg.Subdomain = "hy";
  cfg.DNSPodToken = "12345,sekrit-token";
  cfg.Password = "sekrit-password";
  cfg.Listen = "[::]:5555";
  cfg.DashboardAddr = "127.0.0.1:9999";
  cfg.Email = "ops@example.com";
  return cfg;
}

// A real dashboard on a loopback port, over fakes of the services.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(StoredConfig(), updater); }

  void Boot(desktop::Config cfg, std::shared_ptr<desktop::UpdaterService> withUpdater) {
    // The server refers to *dashboard, so it is dropped before the Dashboard and App it points to
    // are replaced.
    server.reset();
    desktop::AppOptions options;
    options.services = factory;
    // Short stop and quit delays keep each test that stops or quits fast.
    options.stopWait = std::chrono::milliseconds(100);
    app = desktop::App::NewApp(dir.File("config.json"), dir.path(), std::move(cfg), logs,
                               std::move(withUpdater), options);
    desktop::DashboardOptions dashOptions;
    dashOptions.quitDelay = std::chrono::milliseconds(20);
    dashOptions.applyStopDelay = std::chrono::milliseconds(1);
    dashboard = std::make_unique<desktop::Dashboard>(app, logs, quit, dashOptions);
    // Port 0 lets the system choose a free port; server->port() reports the one it chose.
    server = std::make_unique<desktop::DashboardServer>(*dashboard, "127.0.0.1:0");
    // ASSERT inside a helper returns only from Boot; the calling test goes on unless it checks.
    ASSERT_TRUE(server->Listen().ok());
  }

  void TearDown() override {
    // The server can be null if a test reset it and the new Boot failed.
    if (server) server->Shutdown(std::chrono::seconds(5));
  }

  // A JSON content type is added only to a non-empty body that has none. A transport failure
  // records a test failure and returns status 0 with no headers.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(std::chrono::seconds(10));
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    req.body = body;
    if (!body.empty() && !req.has_header("Content-Type")) {
      req.set_header("Content-Type", "application/json");
    }
    auto res = client.send(req);
    Answer a;
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    a.headers = res->headers;
    return a;
  }

  // The origin the dashboard's own page would send, used as the one accepted Origin value.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  testsupport::TempDir dir;
  desktoptest::LogWatch logWatch;
  std::shared_ptr<desktop::LogBuf> logs = logWatch.logs();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  // Fired by the quit route and by a successful update apply; tests wait on it or check that it
  // stayed open.
  std::shared_ptr<base::OneShot> quit = std::make_shared<base::OneShot>();
  std::shared_ptr<desktop::App> app;
  std::unique_ptr<desktop::Dashboard> dashboard;
  std::unique_ptr<desktop::DashboardServer> server;
};

struct RouteCase {
  const char* method;
  const char* path;
  const char* body;
  int status;
  const char* text;  // the exact error text; nullptr for other answers
};

TEST_F(DashboardTest, RoutesMethodsAndErrorAnswers) {
  // Makes the check route fail, so "HTTP 503" must come back as a 500 error text.
  updater->SetCheckResult(base::Error("HTTP 503"));
  const RouteCase cases[] = {
      {"GET", "/api/start", "", 405, "POST only"},
      {"GET", "/api/stop", "", 405, "POST only"},
      {"PUT", "/api/ddns/now", "", 405, "POST only"},
      {"GET", "/api/cert/reissue", "", 405, "POST only"},
      {"GET", "/api/quit", "", 405, "POST only"},
      {"GET", "/api/updater/check", "", 405, "POST only"},
      {"GET", "/api/updater/skip", "", 405, "POST only"},
      {"DELETE", "/api/updater/apply", "", 405, "POST only"},
      {"POST", "/api/config", "", 405, "method not allowed"},
      {"DELETE", "/api/config", "", 405, "method not allowed"},
      {"GET", "/api/config/", "", 404, "404 page not found"},
      {"GET", "/api/state/x", "", 404, "404 page not found"},
      {"GET", "/api/unknown", "", 404, "404 page not found"},
      {"GET", "/api/share/", "", 404, "404 page not found"},
      {"POST", "/api/share", "", 405, "method not allowed"},
      {"GET", "/missing.css", "", 404, "404 page not found"},
      {"POST", "/api/ddns/now", "", 500, "ddns not running"},
      {"GET", "/api/firewall/allow", "", 405, "POST only"},
      {"POST", "/api/firewall/allow", "", 500, "firewall control is not available on this system"},
      {"POST", "/api/updater/check", "", 500, "HTTP 503"},
      {"POST", "/api/updater/skip", "{}", 400, "version required"},
      {"POST", "/api/updater/skip", "{\"version\":5}", 400, "version required"},
      {"POST", "/api/updater/skip", "not json", 400, "version required"},
      {"POST", "/api/updater/skip", "{\"version\":\"\"}", 400, "version required"},
      {"POST", "/api/updater/apply", "", 400, "no update available"},
      {"POST", "/api/stop", "", 204, nullptr},
      {"POST", "/api/cert/reissue", "", 202, nullptr},
      {"POST", "/api/updater/skip", "{\"version\":\"0.4.0\"}", 204, nullptr},
      // Routes that take any method.
      {"PUT", "/api/state", "", 200, nullptr},
      {"DELETE", "/api/logs", "", 200, nullptr},
      {"POST", "/api/clients/sessions", "", 200, nullptr},
      {"PATCH", "/api/clients/aggregates", "", 200, nullptr},
  };
  // Every answer carries X-App. Error texts are plain text ending in a newline with nosniff. 200
  // answers are JSON ending in a newline. Every other answer has an empty body.
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path + " " + tc.body);
    Answer a = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.header("X-App"), "vandro-server");
    if (tc.text != nullptr) {
      EXPECT_EQ(a.body, std::string(tc.text) + "\n");
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    } else if (tc.status == 200) {
      EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
      ASSERT_FALSE(a.body.empty());
      EXPECT_EQ(a.body.back(), '\n');
      EXPECT_TRUE(base::json::Parse(a.body).ok()) << a.body;
    } else {
      EXPECT_EQ(a.body, "");
    }
  }
  // Only the one valid skip reached the updater, and only the one POST ran a check. The refused
  // GETs and the bad skip bodies never reached it.
  EXPECT_EQ(updater->Skipped(), std::vector<std::string>{"0.4.0"});
  EXPECT_EQ(updater->checks, 1);
}

TEST_F(DashboardTest, WithoutAnUpdaterTheUpdaterRoutesSayUnavailable) {
  // A null updater makes the update routes answer a 500 with "updater unavailable".
  Boot(StoredConfig(), nullptr);
  EXPECT_EQ(Call("POST", "/api/updater/check").body, "updater unavailable\n");
  EXPECT_EQ(Call("POST", "/api/updater/apply").body, "updater unavailable\n");
  // The body is looked at before the updater.
  EXPECT_EQ(Call("POST", "/api/updater/skip", "{}").body, "version required\n");
  // A valid body passes the body check and only then meets the missing updater.
  Answer skip = Call("POST", "/api/updater/skip", R"({"version":"1.0"})");
  EXPECT_EQ(skip.status, 500);
  EXPECT_EQ(skip.body, "updater unavailable\n");
}

TEST_F(DashboardTest, EmbeddedFilesAreServed) {
  const desktop::EmbeddedFile* page = desktop::FindEmbeddedFile("index.html");
  const desktop::EmbeddedFile* icon = desktop::FindEmbeddedFile("favicon.png");
  ASSERT_NE(page, nullptr);
  ASSERT_NE(icon, nullptr);
  Answer root = Call("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  // The page and the icon must match the embedded data byte for byte.
  EXPECT_EQ(root.body, page->data);
  EXPECT_THAT(root.body, HasSubstr("<title>Nimbrel服务端</title>"));
  Answer png = Call("GET", "/favicon.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.body, icon->data);
  // Bytes 1 to 3 of a PNG file's signature spell "PNG", so this shows the binary data arrived
  // intact.
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_EQ(png.header("X-App"), "vandro-server");
}

TEST(StateJson, KeysInOrderWithErrOnlyWhenSet) {
  desktop::StateSnapshot s;
  s.State = "stopped";
  // An updater record is present only because it is emplaced here; "err" is left unset.
  s.Updater.emplace().CurrentVersion = "0.3.1";
  auto dump = [](const auto& record) { return base::json::DumpCompact(record.ToJson()); };
  // The reachability record comes after every older key, so older pages
  // and scripts that read the others by position still find them.
  EXPECT_EQ(base::json::DumpCompact(desktop::StateJson(s)),
            R"({"state":"stopped","fqdn":"","listen":"","stats":)" + dump(s.Stats) + R"(,"cert":)" +
                dump(s.Cert) + R"(,"ddns":)" + dump(s.DDNS) +
                R"(,"startedAt":"0001-01-01T00:00:00Z","updater":)" + dump(*s.Updater) +
                R"(,"reach":{"outsideDatagrams":0,"lastOutsideAt":"0001-01-01T00:00:00Z",)"
                R"("outsideHandshakes":0,"router":{"phase":"off"}}})");
  s.State = "error";
  s.Err = "cert: <x>";
  EXPECT_THAT(base::json::DumpCompact(desktop::StateJson(s)),
              ::testing::StartsWith(R"({"state":"error","err":"cert: \u003cx\u003e","fqdn")"));
  s.Updater.reset();
  // Without an updater record, the key is still written, as null.
  EXPECT_THAT(base::json::DumpCompact(desktop::StateJson(s)), HasSubstr(R"("updater":null,)"));
}

// What was done about the router and the firewall follows the proxy's own
// evidence in the reachability record.
TEST(StateJson, ReachAddsTheRouterAndTheFirewall) {
  using platform::FirewallVerdict;
  upnp::State open;
  open.Phase = "open";
  open.Port = 36712;
  struct Case {
    const char* name;
    std::optional<upnp::State> pinhole;
    bool pinholeWanted;
    std::optional<FirewallVerdict> firewall;
    std::string tail;  // after the proxy's keys
  };
  // Absent and not wanted gives "off"; wanted with nothing kept gives "idle"; a kept pinhole is
  // written in full. "firewall" appears only when a verdict is set, here both times with canAllow
  // true.
  const Case cases[] = {
      {"not wanted", std::nullopt, false, std::nullopt, R"("router":{"phase":"off"}})"},
      {"wanted, none kept", std::nullopt, true, std::nullopt, R"("router":{"phase":"idle"}})"},
      {"kept", open, true, FirewallVerdict::kBlocked,
       R"("router":)" + base::json::DumpCompact(open.ToJson()) +
           R"(,"firewall":{"state":"blocked","canAllow":true}})"},
      {"firewall only", std::nullopt, false, FirewallVerdict::kAllowed,
       R"("router":{"phase":"off"},"firewall":{"state":"allowed","canAllow":true}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    desktop::StateSnapshot s;
    // A non-zero count keeps the proxy's record from being all defaults.
    s.Reach.Proxy.outsideDatagrams = 7;
    s.Reach.Pinhole = tc.pinhole;
    s.Reach.PinholeWanted = tc.pinholeWanted;
    s.Reach.Firewall = tc.firewall;
    const std::string proxy = base::json::DumpCompact(s.Reach.Proxy.ToJson());
    // Drops the closing brace from the proxy's own JSON and appends the tail, so router and
    // firewall must follow every proxy key. For example, "{…,\"outsideHandshakes\":0}" becomes
    // "{…,\"outsideHandshakes\":0," plus the tail.
    EXPECT_EQ(base::json::DumpCompact(desktop::StateJson(s)["reach"]),
              proxy.substr(0, proxy.size() - 1) + "," + tc.tail);
  }
}

TEST(LoopbackPeer, OnlyLoopbackAddressesPass) {
  // All of 127/8 and the IPv4-mapped loopback pass; names such as "localhost" and the empty string
  // do not, so only literal addresses are matched.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.9.8.7", true},    {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},    {"192.168.1.2", false},
      {"::ffff:10.0.0.1", false}, {"2001:db8::1", false}, {"", false},
      {"localhost", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(desktop::IsLoopbackPeer(addr), want) << addr;
}

TEST_F(DashboardTest, HostHeaderMustNameTheLoopbackExactly) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost:8088", true},
      {"127.0.0.1", true},
      {"[::1]:8088", true},
      {"::1", true},
      {"localhost", true},
      {"127.0.0.1:1", true},
      {"127.0.0.2:8088", false},
      {"localhost.attacker.example", false},
      {"localhostx:8088", false},
      {"LOCALHOST:8088", false},
      {"localhost:", false},
      {"localhost:80a", false},
      {"[::1]", true},
      {"example.com", false},
      {"", false},
  };
  for (const auto& [host, pass] : cases) {
    SCOPED_TRACE(host);
    // The explicit Host header replaces the one httplib would set from the address it connects to.
    Answer a = Call("GET", "/api/state", "", {{"Host", host}});
    EXPECT_EQ(a.header("X-App"), "vandro-server");
    if (pass) {
      EXPECT_EQ(a.status, 200);
    } else {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, "dashboard is loopback-only\n");
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The machine's own non-loopback address stands in for another machine: the
// connection arrives on a real interface, whatever the Host header says.
TEST_F(DashboardTest, PeersBeyondTheLoopbackAreRefused) {
  std::string external;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr && external.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    // Skips 127/8 by testing the top octet after converting to host order.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    external = text;
  }
  freeifaddrs(list);
  // A machine with only loopback interfaces cannot run this check, so the test is skipped rather
  // than failed.
  if (external.empty()) GTEST_SKIP() << "no non-loopback IPv4 interface on this machine";

  // A second listener on every interface, sharing the fixture's dashboard.
  desktop::DashboardServer open(*dashboard, "0.0.0.0:0");
  ASSERT_TRUE(open.Listen().ok());
  httplib::Client client(external, open.port());
  // The first request waits for the fresh listener to start its worker pool
  // (hundreds of threads; seconds under a sanitizer), not just for an answer.
  client.set_read_timeout(std::chrono::seconds(30));
  // The Host header names the loopback, but the peer address is external, so the refusal must come
  // from the peer check.
  auto res = client.Get("/api/state", {{"Host", "127.0.0.1"}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "dashboard is loopback-only\n");
  EXPECT_EQ(res->get_header_value("X-App"), "vandro-server");
  // The same listener still serves the loopback.
  httplib::Client local("127.0.0.1", open.port());
  // The same listener still answers a loopback peer, so the refusal depends on the peer, not on
  // the listener.
  auto ok = local.Get("/api/state");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // This local server is not the fixture's, so TearDown would not shut it down.
  open.Shutdown(std::chrono::seconds(5));
}

TEST_F(DashboardTest, StateChangingRequestsFromOtherOriginsAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    const char* origin;  // nullptr: no Origin header
    int status;
  };
  const std::string own = Origin();
  // Any foreign Origin is refused for changing requests, even "null" and localhost on another
  // port. The server's own origin, or no Origin at all, passes, and a GET passes from any origin.
  const Case cases[] = {
      {"POST", "/api/stop", "http://attacker.example", 403},
      {"POST", "/api/quit", "null", 403},
      {"PUT", "/api/config", "http://localhost:1234", 403},
      {"POST", "/api/stop", own.c_str(), 204},
      {"POST", "/api/stop", nullptr, 204},
      // Reading is harmless without CORS headers, and a GET must keep
      // working from the page itself.
      {"GET", "/api/state", "http://attacker.example", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path + " " + (tc.origin ? tc.origin : "-"));
    httplib::Headers headers;
    if (tc.origin != nullptr) headers.emplace("Origin", tc.origin);
    Answer a = Call(tc.method, tc.path, "", headers);
    EXPECT_EQ(a.status, tc.status);
    if (tc.status == 403) EXPECT_EQ(a.body, "dashboard is loopback-only\n");
  }
  // The quit request with a "null" origin was refused, so the quit signal never fired.
  EXPECT_FALSE(quit->IsClosed());
}

TEST_F(DashboardTest, OversizedBodiesAreRefused) {
  // One byte over 1 MiB is refused with 413 before anything is applied; the stored config is
  // unchanged.
  std::string big(1024 * 1024 + 1, ' ');
  Answer a = Call("PUT", "/api/config", big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.header("X-App"), "vandro-server");
  EXPECT_EQ(app->Config(), StoredConfig());
}

TEST_F(DashboardTest, ConfigMasksSecretsAndPutMergesThem) {
  Answer got = Call("GET", "/api/config");
  ASSERT_EQ(got.status, 200);
  EXPECT_THAT(got.body, ::testing::Not(HasSubstr("sekrit")));
  auto j = base::json::Parse(got.body);
  ASSERT_TRUE(j.ok());
  // Non-empty secrets are answered as kSecretMask, and the body never carries "sekrit".
  EXPECT_EQ((*j)["dnspodToken"], desktop::kSecretMask);
  EXPECT_EQ((*j)["password"], desktop::kSecretMask);
  EXPECT_EQ((*j)["dashboardAddr"], "127.0.0.1:9999");
  EXPECT_EQ((*j)["autoStart"], true);
  EXPECT_EQ((*j)["allowLan"], false);

  // What the page sends back after editing the zone only, minus the keys a
  // hand-written client might leave out.
  Answer put = Call("PUT", "/api/config",
                    R"({"zone":"new.example","subdomain":"hy","dnspodToken":"•••••",)"
                    R"("password":"","listen":"","unknownKey":1})");
  // Token and password sent masked or empty keep their stored values, an empty listen keeps
  // "[::]:5555", the absent dashboard address is kept, and the unknown key is ignored.
  ASSERT_EQ(put.status, 204) << put.body;
  desktop::Config now = app->Config();
  EXPECT_EQ(now.Zone, "new.example");
  EXPECT_EQ(now.DNSPodToken, "12345,sekrit-token");
  EXPECT_EQ(now.Password, "sekrit-password");
  EXPECT_EQ(now.Listen, "[::]:5555");
  EXPECT_EQ(now.DashboardAddr, "127.0.0.1:9999");
  EXPECT_FALSE(now.AutoStart);  // absent means off
  EXPECT_FALSE(now.AllowLan);
  EXPECT_EQ(now.Email, "");  // absent means empty
  // The merged record was also written to config.json.
  auto saved = desktop::LoadConfig(dir.File("config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, now);

  ASSERT_EQ(
      Call("PUT", "/api/config", R"({"password":"fresh","autoStart":true,"allowLan":true})").status,
      204);
  EXPECT_EQ(app->Config().Password, "fresh");
  EXPECT_TRUE(app->Config().AutoStart);
  EXPECT_TRUE(app->Config().AllowLan);
  EXPECT_EQ((*base::json::Parse(Call("GET", "/api/config").body))["allowLan"], true);
  // The zone was absent from this PUT, so it is cleared again.
  EXPECT_EQ(app->Config().Zone, "");

  // null is an empty record: only the merged keys survive.
  ASSERT_EQ(Call("PUT", "/api/config", "null").status, 204);
  EXPECT_EQ(app->Config().Password, "fresh");
  EXPECT_EQ(app->Config().Listen, "[::]:5555");

  // A non-object body, a wrong type, an unclosed object and a bare string each give 400 with a
  // non-empty text. The unchanged password shows nothing was applied.
  for (const char* bad : {"[1,2]", "{\"listen\":5}", "{", "\"text\""}) {
    SCOPED_TRACE(bad);
    Answer a = Call("PUT", "/api/config", bad);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_GT(a.body.size(), 1u);
  }
  EXPECT_EQ(app->Config().Password, "fresh");
}

TEST_F(DashboardTest, ConfigAnswersLeaveEmptySecretsEmptyAndEscapeMarkup) {
  desktop::Config cfg;
  cfg.Zone = "a<b>&c";
  Boot(cfg, updater);
  Answer got = Call("GET", "/api/config");
  // An empty secret is answered empty rather than as the mask.
  EXPECT_THAT(got.body, HasSubstr(R"("password":"")"));
  EXPECT_THAT(got.body, HasSubstr(R"("dnspodToken":"")"));
  EXPECT_THAT(got.body, HasSubstr(R"("zone":"a\u003cb\u003e\u0026c")"));
}

TEST_F(DashboardTest, ConfigSaveFailureIs500WithTheError) {
  // A directory at the config path makes the save fail.
  ASSERT_EQ(mkdir(dir.File("config.json").c_str(), 0700), 0);  // cannot be written as a file
  Answer a = Call("PUT", "/api/config", R"({"zone":"z"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_GT(a.body.size(), 1u);
  // The new zone is still in effect in memory even though saving it failed.
  EXPECT_EQ(app->Config().Zone, "z");
}

TEST_F(DashboardTest, LogsSinceReturnsOnlyNewerEntries) {
  logs->Add("one");
  // The pause gives the two entries different timestamps, so "since" can tell them apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  logs->Add("two <b>");
  auto all = base::json::Parse(Call("GET", "/api/logs").body);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1]["m"], "two <b>");
  const std::string first = (*all)[0]["t"];
  const std::string newest = (*all)[1]["t"];

  auto query = [&](const std::string& since) {
    // The timestamp is query-encoded so its characters reach the server unchanged.
    return Call("GET", "/api/logs?since=" + httplib::detail::encode_query_param(since)).body;
  };
  // A since equal to the newest entry gives null rather than an empty array, so the filter keeps
  // only entries strictly newer. An unparseable or empty since returns everything.
  EXPECT_EQ(query(newest), "null\n");
  auto after = base::json::Parse(query(first));
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0]["m"], "two <b>");
  EXPECT_EQ(base::json::Parse(query("yesterday"))->size(), 2u);
  EXPECT_EQ(base::json::Parse(query(""))->size(), 2u);
  EXPECT_THAT(Call("GET", "/api/logs").body, HasSubstr("two \\u003cb\\u003e"));
}

// A peer can put any bytes into an error text that ends up in the log.
TEST_F(DashboardTest, InvalidUtf8InALogLineDoesNotBreakTheLogAnswer) {
  // The invalid bytes become the replacement character, so the answer stays valid JSON.
  logs->Add("disconnect: [2001:db8::1]:4000 id=x err=reason \xff\xfe end");
  Answer a = Call("GET", "/api/logs");
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("reason \xef\xbf\xbd"));  // U+FFFD
  EXPECT_TRUE(base::json::Parse(a.body).ok());
}

TEST_F(DashboardTest, SessionsLimitFallsBackTo200) {
  ASSERT_NE(app->clients(), nullptr);
  // 205 sessions, five more than the default limit.
  for (int i = 0; i < 205; ++i) {
    app->clients()->RecordConnect("id" + std::to_string(i),
                                  "[2001:db8::1]:" + std::to_string(1000 + i));
  }
  auto count = [&](const std::string& query) {
    auto list = base::json::Parse(Call("GET", "/api/clients/sessions" + query).body);
    EXPECT_TRUE(list.ok());
    return list.ok() ? list->size() : 0;
  };
  // A missing, zero, negative, non-numeric, partly numeric or empty limit falls back to 200.
  for (const char* q : {"", "?limit=0", "?limit=-3", "?limit=abc", "?limit=5x", "?limit="}) {
    EXPECT_EQ(count(q), 200u) << q;
  }
  EXPECT_EQ(count("?limit=3"), 3u);
  // A limit above the count returns all 205, and limit=1 returns the newest session, id204.
  EXPECT_EQ(count("?limit=1000"), 205u);
  auto newest = base::json::Parse(Call("GET", "/api/clients/sessions?limit=1").body);
  EXPECT_EQ((*newest)[0]["id"], "id204");
  auto aggregates = base::json::Parse(Call("GET", "/api/clients/aggregates").body);
  // All sessions share one client IP, so there is a single aggregate.
  ASSERT_EQ(aggregates->size(), 1u);
  EXPECT_EQ((*aggregates)[0]["sessionCount"], 205);
}

TEST_F(DashboardTest, ClientRoutesShowTheRefusedTargets) {
  ASSERT_NE(app->clients(), nullptr);
  // "first" is refused once and then disconnected, "second" is refused three times, and "other"
  // never is.
  app->clients()->RecordConnect("first", "[2001:db8::1]:1000");
  app->clients()->RecordRefused("first");
  app->clients()->RecordDisconnect("first", "");
  app->clients()->RecordConnect("second", "[2001:db8::1]:1001");
  app->clients()->RecordConnect("other", "203.0.113.9:1002");
  for (int i = 0; i < 3; ++i) app->clients()->RecordRefused("second");

  auto sessions = base::json::Parse(Call("GET", "/api/clients/sessions").body);
  ASSERT_TRUE(sessions.ok());
  std::map<std::string, int> refused;
  for (const auto& s : *sessions) refused[s["id"].get<std::string>()] = s["refused"].get<int>();
  EXPECT_EQ(refused, (std::map<std::string, int>{{"first", 1}, {"other", 0}, {"second", 3}}));
  auto aggregates = base::json::Parse(Call("GET", "/api/clients/aggregates").body);
  ASSERT_TRUE(aggregates.ok());
  std::map<std::string, int> totals;
  for (const auto& a : *aggregates)
    totals[a["clientIP"].get<std::string>()] = a["totalRefused"].get<int>();
  // Totals are summed per IP with the port dropped: 1 + 3 = 4 for 2001:db8::1. This also shows a
  // disconnected session still counts.
  EXPECT_EQ(totals, (std::map<std::string, int>{{"2001:db8::1", 4}, {"203.0.113.9", 0}}));
}

TEST_F(DashboardTest, ClientRoutesAnswerEmptyListsWithoutAStore) {
  // A directory where clients.json belongs cannot be opened as the store.
  server.reset();
  // With no client store, both client routes answer "[]" instead of an error.
  ASSERT_EQ(mkdir(dir.File("clients.json").c_str(), 0700), 0);
  Boot(StoredConfig(), updater);
  ASSERT_EQ(app->clients(), nullptr);
  EXPECT_EQ(Call("GET", "/api/clients/sessions").body, "[]\n");
  EXPECT_EQ(Call("GET", "/api/clients/aggregates").body, "[]\n");
}

TEST_F(DashboardTest, StateReflectsTheController) {
  auto state = base::json::Parse(Call("GET", "/api/state").body);
  ASSERT_TRUE(state.ok());
  // Before a start: stopped, no "err", fqdn built from "hy" and "example.com", the zero startedAt,
  // and the fake updater's version.
  EXPECT_EQ((*state)["state"], "stopped");
  EXPECT_FALSE(state->contains("err"));
  EXPECT_EQ((*state)["fqdn"], "hy.example.com");
  EXPECT_EQ((*state)["listen"], "[::]:5555");
  EXPECT_EQ((*state)["startedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*state)["updater"]["currentVersion"], "0.3.1");

  ASSERT_EQ(Call("POST", "/api/start").status, 202);
  // Logged once the start has declared the run.
  ASSERT_TRUE(logWatch.WaitForPrefix("listening on UDP "));
  state = base::json::Parse(Call("GET", "/api/state").body);
  EXPECT_EQ((*state)["state"], "running");
  // The connected count of 3 comes from the fake services' stats.
  EXPECT_EQ((*state)["stats"]["connected"], 3);
  EXPECT_NE((*state)["startedAt"], "0001-01-01T00:00:00Z");

  ASSERT_EQ(Call("POST", "/api/ddns/now").status, 204);
  // ddns/now forwards to the fake's force call. When that fails, its error text becomes the 500
  // body.
  EXPECT_EQ(factory->ddns->forces, 1);
  factory->ddns->SetForceResult(base::Error("no public ipv6 address"));
  Answer failed = Call("POST", "/api/ddns/now");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "no public ipv6 address\n");
  ASSERT_EQ(Call("POST", "/api/stop").status, 204);
  // A stop takes effect before its 204 answer returns.
  EXPECT_EQ(app->Snapshot().State, "stopped");
}

TEST_F(DashboardTest, ShareAnswersTheLinkAndItsQrCodeUncached) {
  Answer a = Call("GET", "/api/share");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  // The link carries the password, so its answer is never cached, and its markup is escaped like
  // every other JSON answer.
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("X-App"), "vandro-server");
  // Markup inside JSON texts is escaped like in every other answer.
  EXPECT_THAT(a.body, HasSubstr("\\u003csvg"));
  auto j = base::json::Parse(a.body);
  ASSERT_TRUE(j.ok());
  const auto uri = desktop::ClientURI(StoredConfig());
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ((*j)["uri"], *uri);
  // The uri and svg must match what ClientURI and QrCodeSvg produce for the same settings.
  EXPECT_EQ((*j)["svg"], *desktop::QrCodeSvg(*uri));
  EXPECT_EQ(Call("GET", "/api/share", "", {{"Host", "attacker.example"}}).status, 403);
  // Every answer on the link's address, a refused method's too.
  Answer head = Call("HEAD", "/api/share");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Cache-Control"), "no-store");
  Answer refused = Call("POST", "/api/share");
  EXPECT_EQ(refused.status, 405);
  // A HEAD and a refused POST on this path also carry "no-store".
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");

  // The link and the password it carries go nowhere else.
  const auto entries = logs->Snapshot(base::kZeroTime);
  for (const auto& entry : *entries) {
    EXPECT_THAT(entry.Msg, ::testing::Not(HasSubstr("sekrit-password")));
  }
  EXPECT_THAT(Call("GET", "/api/state").body, ::testing::Not(HasSubstr("hysteria2")));
}

TEST_F(DashboardTest, ShareIsAConflictUntilTheSettingsAreComplete) {
  desktop::Config incomplete = StoredConfig();
  incomplete.Zone.clear();
  incomplete.Password.clear();
  Boot(incomplete, updater);
  // With the zone and password missing, the share route answers 409 without caching.
  Answer a = Call("GET", "/api/share");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  // The same text as a refused start.
  auto started = app->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(a.body, started.error().message() + "\n");
  EXPECT_THAT(a.body, HasSubstr("缺少代理密码"));

  desktop::Config randomPort = StoredConfig();
  // Port 0 gives no fixed port for a link, so the share route refuses it with ClientURI's own
  // error.
  randomPort.Listen = "[::]:0";
  Boot(randomPort, updater);
  Answer port = Call("GET", "/api/share");
  EXPECT_EQ(port.status, 409);
  EXPECT_EQ(port.body, desktop::ClientURI(randomPort).error().message() + "\n");
}

TEST_F(DashboardTest, BackgroundFailuresGoToTheLog) {
  Boot(desktop::Config{}, updater);
  // The start runs in the background after a 202, so its validation failure reaches only the log.
  // The problems are joined with "; " after a fixed prefix.
  ASSERT_EQ(Call("POST", "/api/start").status, 202);
  const std::string want = "配置不完整: " + desktop::Config{}.Validate()[0];
  EXPECT_TRUE(logWatch.WaitFor("start error: " + want + "; " + desktop::Config{}.Validate()[1] +
                               "; " + desktop::Config{}.Validate()[2] + "; " +
                               desktop::Config{}.Validate()[3]));
  // A reissue with no running cert manager also fails only in the log.
  ASSERT_EQ(Call("POST", "/api/cert/reissue").status, 202);
  EXPECT_TRUE(logWatch.WaitFor("cert reissue error: cert manager not running"));
}

// What "curl -X POST" sends: no Content-Length at all.
TEST_F(DashboardTest, BodilessPostWithoutLengthIsServed) {
  // Sent raw so that no Content-Length header is added.
  std::string head = RawHead(server->port(), "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 204"));
  EXPECT_THAT(head, HasSubstr("X-App: vandro-server"));
}

// Every kind of answer, the server's own refusals of malformed requests
// included, carries each protective header exactly once.
TEST_F(DashboardTest, EveryAnswerForbidsFramingSniffingAndReferrers) {
  const desktop::EmbeddedFile* page = desktop::FindEmbeddedFile("index.html");
  ASSERT_NE(page, nullptr);
  // The expected policy is derived from the embedded page itself, so it follows any change to that
  // page.
  const std::string policy = desktop::ContentSecurityPolicy(page->data);
  const std::pair<const char*, std::string> wanted[] = {
      {"X-App", "vandro-server"},          {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", policy}, {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  struct Case {
    const char* name;
    std::string request;  // up to the headers' end
    int status;
    std::string body = "";
  };
  // Connection: close ends the exchange after one answer; RawHead reads only the head.
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
  const Case cases[] = {
      {"page", "GET / HTTP/1.1\r\n" + host, 200},
      {"icon", "GET /favicon.png HTTP/1.1\r\n" + host, 200},
      {"state", "GET /api/state HTTP/1.1\r\n" + host, 200},
      {"no content", "POST /api/stop HTTP/1.1\r\nContent-Length: 0\r\n" + host, 204},
      {"accepted", "POST /api/cert/reissue HTTP/1.1\r\nContent-Length: 0\r\n" + host, 202},
      {"wrong method", "GET /api/stop HTTP/1.1\r\n" + host, 405},
      {"not found", "GET /nothing-here HTTP/1.1\r\n" + host, 404},
      {"foreign host", "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n", 403},
      {"foreign origin", "POST /api/stop HTTP/1.1\r\nOrigin: http://attacker.example\r\n" + host,
       403},
      {"body too large", "PUT /api/config HTTP/1.1\r\nContent-Length: 1048577\r\n" + host, 413,
       std::string(1048577, ' ')},
      {"uri too long", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host, 414},
      {"malformed", "NONSENSE\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = RawHead(server->port(), c.request + "\r\n" + c.body);
    // ASSERT stops at the first case whose status line differs.
    ASSERT_THAT(head, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    for (const auto& [name, value] : wanted) {
      // Searching for CRLF plus the name means the header must start a line; the status line
      // always comes first, so a CRLF always precedes a header.
      const std::string line = "\r\n" + std::string(name) + ": ";
      auto at = head.find(line);
      ASSERT_NE(at, std::string::npos) << name << " missing in\n" << head;
      auto end = head.find("\r\n", at + line.size());
      EXPECT_EQ(head.substr(at + line.size(), end - at - line.size()), value) << name;
      // A second search starting one byte later finds a duplicate line.
      EXPECT_EQ(head.find(line, at + 1), std::string::npos) << name << " twice in\n" << head;
    }
  }
}

TEST(ContentSecurityPolicy, NamesEachInlineScriptAndStyleByItsHash) {
  // Hashes worked out with "openssl dgst -sha256 -binary | base64"; the
  // browser reads CR LF as LF, and a script with src is not inline.
  const std::string page =
      "<html><head><style>b{color:red}</style><script src=\"x.js\"></script>"
      "<script>\r\nalert(1)\r\n</script><script type=\"module\">go()</script></head></html>";
  // A script with src is skipped, CR LF is hashed as LF, and a module script counts as inline.
  // Each inline block gets its own hash.
  EXPECT_EQ(desktop::ContentSecurityPolicy(page),
            "default-src 'none'; "
            "script-src 'sha256-J8+4/wmqNoqVGih0Xof49bzVEIwR8aHhR5HvZK1wlzY=' "
            "'sha256-5KYv+PUboo5h+0+YAtGRPbwv5d/QxzHslP4YGnUaxRw='; "
            "style-src 'sha256-ypIZpeWh67Lh3q46jpjGW7VCAJpmEqcFe8Dl5B2rXQU='; "
            "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  // A page without inline blocks may run none.
  EXPECT_THAT(desktop::ContentSecurityPolicy("<p>plain</p>"),
              HasSubstr("script-src 'none'; style-src 'none';"));
}

TEST_F(DashboardTest, QuitAnswersFirstThenFiresTheSignal) {
  // The 204 is answered first; the quit signal follows after the quit delay.
  Answer a = Call("POST", "/api/quit");
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(quit->WaitFor(std::chrono::seconds(5)));
  // A second quit is harmless.
  EXPECT_EQ(Call("POST", "/api/quit").status, 204);
}

TEST_F(DashboardTest, ApplyInstallsTheOfferedReleaseThenStopsAndQuits) {
  auto installed = std::make_shared<base::OneShot>();
  // The pending install marks that it ran, and returns an error only if its context has already
  // been cancelled.
  updater->SetPending([installed](const base::Context& ctx) {
    installed->Close();
    return ctx.Done() ? base::Status(base::Error("cancelled")) : base::Ok();
  });
  ASSERT_EQ(Call("POST", "/api/updater/apply").status, 202);
  EXPECT_TRUE(installed->WaitFor(std::chrono::seconds(5)));
  // After a successful install, the app stops and the quit signal fires.
  EXPECT_TRUE(quit->WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(logWatch.WaitFor(
      "installer launched (detached); shutting down to release file lock + mutex"));
  EXPECT_TRUE(logWatch.WaitFor("stopped"));
}

TEST_F(DashboardTest, FailedApplyLogsAndKeepsRunning) {
  updater->SetPending(
      [](const base::Context&) { return base::Status(base::Error("sha256 mismatch")); });
  ASSERT_EQ(Call("POST", "/api/updater/apply").status, 202);
  EXPECT_TRUE(logWatch.WaitFor("update apply failed: sha256 mismatch"));
  // A failed install is logged and the app keeps running; quit never fires.
  EXPECT_FALSE(quit->IsClosed());
}

TEST_F(DashboardTest, ListenReportsAnAddressInUse) {
  desktop::DashboardServer second(*dashboard, "127.0.0.1:" + std::to_string(server->port()));
  base::Status listened = second.Listen();
  ASSERT_FALSE(listened.ok());
  // The error text follows the form "listen tcp <addr>: bind: address already in use".
  EXPECT_EQ(listened.error().message(), "listen tcp 127.0.0.1:" + std::to_string(server->port()) +
                                            ": bind: address already in use");
}

}  // namespace
