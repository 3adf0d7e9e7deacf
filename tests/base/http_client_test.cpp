#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "support/env.h"
#include "support/local_http_server.h"
#include "support/pebble.h"
#include "support/temp_dir.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// One local server with slow and large answers, on IPv4 and IPv6 loopback.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* server : {&v4_, &v6_}) Install(server->server());
    v4_.Start();
    v6_.Start();
  }

  void Install(httplib::Server& s) {
    s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      ++helloHits_;
      res.set_header("X-Seen-Proxy", req.get_header_value("Proxy-Authorization"));
      res.set_content("hello", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"));
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
    });
    s.Get("/slow-headers", [this](const httplib::Request&, httplib::Response& res) {
      WaitForRelease(3s);
      res.set_content("late", "text/plain");
    });
    // Headers at once, then a body that trickles until released.
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      // Not a text type, so the server does not compress (and hold back) it.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset > 0) WaitForRelease(50ms);
                                         if (released_) {
                                           sink.done();
                                           return true;
                                         }
                                         sink.write("tick", 4);
                                         return true;
                                       });
    });
  }

  void WaitForRelease(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!released_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }

  void TearDown() override { released_ = true; }

  std::atomic<bool> released_{false};
  std::atomic<int> helloHits_{0};
  testsupport::LocalHttpServer v4_{"127.0.0.1"};
  testsupport::LocalHttpServer v6_{"::1"};
};

TEST_F(HttpClientTest, GetsAndPostsOverBothFamilies) {
  for (auto* server : {&v4_, &v6_}) {
    Request get;
    get.url = server->origin() + "/hello";
    auto r = Do(Context::Background(), get);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Header("content-type").value_or(""), "text/plain");
  }
  Request post;
  post.method = "POST";
  post.url = v4_.origin() + "/echo";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = FormEncode({{"login_token", "1,a b&c"}, {"format", "json"}});
  auto r = Do(Context::Background(), post);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "application/x-www-form-urlencoded|login_token=1%2Ca+b%26c&format=json");
}

TEST_F(HttpClientTest, EnvironmentProxyIsIgnored) {
  testsupport::SetEnv("http_proxy", "http://127.0.0.1:9");
  testsupport::SetEnv("HTTP_PROXY", "http://127.0.0.1:9");
  Request get;
  get.url = v4_.origin() + "/hello";
  auto r = Do(Context::Background(), get);
  testsupport::UnsetEnv("http_proxy");
  testsupport::UnsetEnv("HTTP_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "hello");
}

TEST_F(HttpClientTest, BodyCapIsNotAnError) {
  Request get;
  get.url = v4_.origin() + "/big";
  get.maxBodyBytes = 64;
  auto r = Do(Context::Background(), get);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, std::string(64, 'b'));
  EXPECT_TRUE(r->truncated);
}

TEST_F(HttpClientTest, StreamsToTheCallbackWithTheAnnouncedLength) {
  Request get;
  get.url = v4_.origin() + "/big";
  size_t received = 0;
  long long announced = -2;
  get.onResponse = [&](long status, long long length) { announced = length; };
  get.onData = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  auto r = Do(Context::Background(), get);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(received, 1u << 20);
  EXPECT_EQ(announced, 1 << 20);
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpClientTest, TimeOutsOfEachKind) {
  Request headers;
  headers.url = v4_.origin() + "/slow-headers";
  headers.headerTimeout = 200ms;
  auto r = Do(Context::Background(), headers);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << r.error().message();
  EXPECT_NE(r.error().message().find("awaiting response headers"), std::string::npos);

  Request overall;
  overall.url = v4_.origin() + "/trickle";
  overall.timeout = 300ms;
  overall.headerTimeout = 5s;
  r = Do(Context::Background(), overall);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << r.error().message();

  // A address in TEST-NET-1 that nothing answers: the connect limit fires.
  Request connect;
  connect.url = "http://192.0.2.1:81/";
  connect.connectTimeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  r = Do(Context::Background(), connect);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HttpClientTest, CancellationStopsAMidBodyTransfer) {
  auto ctx = Context::Background().WithCancel();
  Request get;
  get.url = v4_.origin() + "/trickle";
  size_t chunks = 0;
  get.onData = [&](std::string_view) {
    if (++chunks == 3) ctx.Cancel();
    return true;
  };
  auto r = Do(ctx, get);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().message();
  EXPECT_NE(r.error().message().find("context canceled"), std::string::npos);
}

TEST_F(HttpClientTest, IPv6OnlyRefusesAnIPv4OnlyServer) {
  for (std::string host : {"localhost"}) {
    Request v4only;
    v4only.url = "http://127.0.0.1:" + std::to_string(v4_.port()) + "/hello";
    v4only.ipv6Only = true;
    EXPECT_FALSE(Do(Context::Background(), v4only).ok());

    Request v6;
    v6.url = "http://" + host + ":" + std::to_string(v6_.port()) + "/hello";
    v6.ipv6Only = true;
    auto r = Do(Context::Background(), v6);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "hello");

    Request v4viaName;
    v4viaName.url = "http://" + host + ":" + std::to_string(v4_.port()) + "/hello";
    v4viaName.ipv6Only = true;
    v4viaName.connectTimeout = 2s;
    EXPECT_FALSE(Do(Context::Background(), v4viaName).ok());
  }
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A loopback HTTPS server with a certificate from a throw-away authority,
// next to the plain servers of the fixture.
class HttpsRedirectTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    auto now = std::chrono::system_clock::now();
    auto leaf = ca_.Issue({"localhost"}, {"127.0.0.1"}, now - 1h, now + 24h);
    ASSERT_TRUE(WriteFileOwnerOnly(dir_.File("cert.pem"), leaf.certPem).ok());
    ASSERT_TRUE(WriteFileOwnerOnly(dir_.File("key.pem"), leaf.keyPem).ok());
    ASSERT_TRUE(WriteFileOwnerOnly(dir_.File("ca.pem"), ca_.certPem()).ok());
    tls_ = std::make_unique<testsupport::LocalHttpServer>("127.0.0.1", dir_.File("cert.pem"),
                                                          dir_.File("key.pem"));
    Install(tls_->server());
    tls_->Start();
    ASSERT_GT(tls_->port(), 0);
  }
  void TearDown() override {
    HttpClientTest::TearDown();
    tls_->Stop();
  }

  Result<Response> Get(const std::string& url) {
    Request get;
    get.url = url;
    get.caFile = dir_.File("ca.pem");
    get.timeout = 20s;
    return Do(Context::Background(), get);
  }

  testsupport::TempDir dir_;
  testsupport::TestCa ca_;
  std::unique_ptr<testsupport::LocalHttpServer> tls_;
};

TEST_F(HttpsRedirectTest, HttpsRequestsFollowOnlyHttpsRedirects) {
  const std::string plainHello = v4_.origin() + "/hello";
  const std::string tlsHello = tls_->origin() + "/hello";
  struct Case {
    std::string name, url;
    bool followed;
  };
  const Case cases[] = {
      {"https to http", tls_->origin() + "/redirect?to=" + plainHello, false},
      {"HTTPS to http", "HTTPS" + tls_->origin().substr(5) + "/redirect?to=" + plainHello, false},
      {"https to https", tls_->origin() + "/redirect?to=" + tlsHello, true},
      {"https to a path", tls_->origin() + "/redirect?to=/hello", true},
      {"http to http", v4_.origin() + "/redirect?to=" + plainHello, true},
      {"http to https", v4_.origin() + "/redirect?to=" + tlsHello, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helloHits_ = 0;
    auto r = Get(c.url);
    if (c.followed) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "hello");
      EXPECT_EQ(helloHits_, 1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "GET " + c.url + ": redirect to " + plainHello +
                                         " refused: an https request follows only https redirects");
      EXPECT_EQ(helloHits_, 0);  // nothing was asked of the plain server
    }
  }
}
#endif

}  // namespace
}  // namespace base::http
