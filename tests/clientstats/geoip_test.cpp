#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientstats/store.h"
#include "clientstats/test_util.h"
#include "support/local_http_server.h"
#include "support/temp_dir.h"

namespace clientstats {
namespace {

using testing::Eventually;

constexpr std::string_view kQuery = "?fields=status,country,regionName,city,isp,query";

// A stand-in for the geolocation service: answers by address from a table
// and remembers every request target it saw.
class FakeGeoService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeGeoService() {
    server_.server().Get(
        R"(/json/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
          std::string address = req.matches[1];
          Answer answer;
          {
            std::lock_guard lock(mu_);
            targets_.push_back(req.target);
            auto it = answers_.find(address);
            if (it != answers_.end())
              answer = it->second;
            else
              answer = {
                  200, R"({"status":"fail","message":"invalid query","query":")" + address + "\"}"};
          }
          if (address == "hang") {
            while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          res.status = answer.status;
          res.set_content(answer.body, "application/json");
        });
    server_.Start();
  }
  ~FakeGeoService() {
    release_ = true;
    server_.Stop();  // before the tables the handler uses go away
  }

  void Set(const std::string& address, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[address] = std::move(answer);
  }
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  base::Endpoints Endpoints() const {
    base::Endpoints e;
    e.geoAPI = server_.origin();
    return e;
  }

 private:
  testsupport::LocalHttpServer server_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> targets_;
  std::atomic<bool> release_{false};
};

TEST(LookupIPAPI, MapsASuccessAnswerAndSendsTheAddressAsItIs) {
  FakeGeoService service;
  service.Set("203.0.113.5",
              {200, R"({"status":"success","country":"Japan","regionName":"Tokyo",)"
                    R"("city":"Shibuya","isp":"Example Net","query":"203.0.113.5","lat":35.6})"});
  // Only the first value counts; what follows it is never looked at.
  service.Set("2001:db8::1", {200, R"({"STATUS":"success","Country":"Chile"} trailing bytes)"});
  auto lookup = LookupIPAPI(service.Endpoints());
  auto ctx = base::Context::Background();

  EXPECT_EQ(lookup(ctx, "203.0.113.5"), (GeoInfo{"Japan", "Tokyo", "Shibuya", "Example Net"}));
  EXPECT_EQ(lookup(ctx, "2001:db8::1"), (GeoInfo{"Chile", "", "", ""}));
  // Private and loopback addresses go to the service too; its refusal is
  // simply no result.
  EXPECT_TRUE(lookup(ctx, "127.0.0.1").Empty());
  // Nothing to ask about: no request at all.
  EXPECT_TRUE(lookup(ctx, "").Empty());

  auto targets = service.Targets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "/json/203.0.113.5" + std::string(kQuery));
  EXPECT_EQ(targets[1], "/json/2001:db8::1" + std::string(kQuery));
  EXPECT_EQ(targets[2], "/json/127.0.0.1" + std::string(kQuery));
}

TEST(LookupIPAPI, EveryKindOfBadAnswerGivesNothing) {
  FakeGeoService service;
  const std::string success = R"({"status":"success","country":"Japan","city":"Tokyo"})";
  const std::pair<std::string, FakeGeoService::Answer> cases[] = {
      {"10.0.0.1", {200, R"({"status":"fail","message":"private range","query":"10.0.0.1"})"}},
      {"10.0.0.2", {500, success}},
      {"10.0.0.3", {404, success}},
      {"10.0.0.4", {200, "<html>busy</html>"}},
      {"10.0.0.5", {200, R"({"status":"success","country":5})"}},
      {"10.0.0.6", {200, R"(["success"])"}},
      {"10.0.0.7", {200, R"({"country":"Japan"})"}},
      {"10.0.0.8", {200, R"({"status":"Success","country":"Japan"})"}},
      {"10.0.0.9", {200, R"({"status":"success","country":"Japan")"}},
      {"10.0.0.10", {200, R"({"status":"success","isp":")" + std::string(100000, 'x') + "\"}"}},
      {"10.0.0.11", {200, ""}},
  };
  for (const auto& [address, answer] : cases) service.Set(address, answer);
  auto lookup = LookupIPAPI(service.Endpoints());
  for (const auto& [address, answer] : cases) {
    EXPECT_TRUE(lookup(base::Context::Background(), address).Empty())
        << address << " " << answer.status << " " << answer.body.substr(0, 80);
  }
  EXPECT_EQ(service.Targets().size(), std::size(cases));
}

TEST(LookupIPAPI, OddAddressTextCannotChangeThePathOrQuery) {
  FakeGeoService service;
  auto lookup = LookupIPAPI(service.Endpoints());
  EXPECT_TRUE(lookup(base::Context::Background(), "1.2.3.4/../admin?fields=x#y").Empty());
  EXPECT_TRUE(lookup(base::Context::Background(), "fe80::1%eth0").Empty());
  auto targets = service.Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/json/1.2.3.4%2F..%2Fadmin%3Ffields%3Dx%23y" + std::string(kQuery));
  EXPECT_EQ(targets[1], "/json/fe80::1%25eth0" + std::string(kQuery));
}

TEST(LookupIPAPI, HangingOrAbsentServiceGivesNothingWithinTheLimit) {
  FakeGeoService service;
  service.Set("hang", {200, R"({"status":"success","country":"Late"})"});
  auto start = std::chrono::steady_clock::now();
  auto quick = LookupIPAPI(service.Endpoints(), std::chrono::milliseconds(200));
  EXPECT_TRUE(quick(base::Context::Background(), "hang").Empty());

  // The caller's token ends a lookup that the time limit would not yet end.
  auto slow = LookupIPAPI(service.Endpoints());
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  EXPECT_TRUE(slow(ctx, "hang").Empty());
  canceller.join();
  // Generous: only a lookup that ignored both would come near this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  // Nobody listening.
  int port;
  {
    testsupport::LocalHttpServer gone;
    gone.Start();
    port = gone.port();
  }
  base::Endpoints closed;
  closed.geoAPI = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(LookupIPAPI(closed)(base::Context::Background(), "203.0.113.5").Empty());
}

TEST(LookupIPAPI, StoreLocatesClientsThroughTheService) {
  FakeGeoService service;
  service.Set("2001:db8::5", {200, R"({"status":"success","country":"Kenya","isp":"K Net"})"});
  service.Set("198.51.100.3", {200, R"({"status":"success","regionName":"Only a region"})"});
  testsupport::TempDir dir;
  auto store = testing::MustOpen(dir.File("clients.json"), LookupIPAPI(service.Endpoints()));
  ASSERT_TRUE(store);
  store->RecordConnect("a", "[2001:db8::5]:5000");
  store->RecordConnect("b", "127.0.0.1:6000");
  store->RecordConnect("c", "198.51.100.3:7000");
  ASSERT_TRUE(Eventually([&] { return store->Sessions(0)[2].Geo.Country == "Kenya"; }));
  ASSERT_TRUE(Eventually([&] { return service.Targets().size() == 3; }));
  store.reset();  // waits for the lookups still running
  auto targets = service.Targets();
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/json/127.0.0.1" + std::string(kQuery),
                                               "/json/198.51.100.3" + std::string(kQuery),
                                               "/json/2001:db8::5" + std::string(kQuery)}));
}

}  // namespace
}  // namespace clientstats
