#include "ddns/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "echo_server.h"
#include "support/fake_dnspod.h"

namespace ddns {
namespace {

using namespace std::chrono_literals;
using ddns::testing::EchoServer;
using testsupport::FakeDnspod;

// Waits for a condition that the code under test makes true on its own
// thread; the limit only keeps a broken build from hanging.
// Cancels the contexts when a test leaves early, so that a failing check
// does not leave Run blocked and the test hanging in a future's destructor.
struct CancelOnExit {
  std::vector<base::Context> contexts;
  ~CancelOnExit() {
    for (const auto& c : contexts) c.Cancel();
  }
};

template <typename Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class ManagerTest : public ::testing::Test {
 protected:
  // Holds the first echo request until `release` is cancelled; `entered` is
  // ready once that request has arrived.
  struct HeldRequest {
    base::Context release;
    std::future<void> entered;
  };
  HeldRequest HoldFirstEchoRequest() {
    auto entered = std::make_shared<std::promise<void>>();
    auto release = base::Context::Background().WithCancel();
    auto first = std::make_shared<std::atomic<bool>>(true);
    echo_.OnRequest([first, entered, release] {
      if (first->exchange(false)) {
        entered->set_value();
        release.Sleep(30s);
      }
    });
    return {release, entered->get_future()};
  }

  void SetUp() override {
    fake_.AddDomain("example.com");
    fake_.Start();
  }

  std::unique_ptr<Manager> Make(const std::string& sub = "home",
                                std::chrono::steady_clock::duration interval = 1h) {
    ManagerOptions options;
    options.dnspod.baseUrl = fake_.baseUrl();
    options.dnspod.timeout = 5s;
    options.detect.echoUrls = {echo_.url()};
    options.detect.connectTimeout = 2s;
    options.detect.headerTimeout = 2s;
    options.detect.requestTimeout = 3s;
    options.detect.listInterfaces = [this]() -> base::Result<std::vector<InterfaceAddress>> {
      std::vector<InterfaceAddress> out;
      std::lock_guard lock(mu_);
      for (const auto& t : local_) out.push_back({*ParseIP(t), true});
      return out;
    };
    options.waitPoll = 1ms;
    return NewManager("example.com", sub, "42,s3cr3t-token-value", interval, options);
  }

  size_t RequestCount() const { return fake_.Requests().size(); }

  FakeDnspod fake_;
  EchoServer echo_;
  std::mutex mu_;
  std::vector<std::string> local_;  // interface addresses for the fallback
};

TEST_F(ManagerTest, FirstUpdateCreatesTheRecord) {
  echo_.Answer("2001:0DB8:0000::0001\n");
  auto m = Make();
  const auto before = base::Now();
  ASSERT_TRUE(m->ForceUpdate(base::Context::Background()).ok());

  auto s = m->State();
  EXPECT_EQ(s.CurrentIP, "2001:db8::1");
  EXPECT_EQ(s.PublishedIP, "2001:db8::1");
  EXPECT_EQ(s.LastErr, "");
  EXPECT_GE(s.LastCheck, before);
  EXPECT_EQ(s.LastUpdate, s.LastCheck);
  EXPECT_EQ(s.FQDN, "home.example.com");
  auto records = fake_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "home");
  EXPECT_EQ(records[0].type, "AAAA");
  EXPECT_EQ(records[0].value, "2001:db8::1");
}

TEST_F(ManagerTest, RecordAlreadyRightIsOnlyListed) {
  fake_.AddRecord("example.com", "home", "AAAA", "2001:db8::1");
  echo_.Answer("2001:db8::1");
  auto m = Make();
  ASSERT_TRUE(m->ForceUpdate(base::Context::Background()).ok());

  auto s = m->State();
  EXPECT_EQ(s.PublishedIP, "2001:db8::1");
  EXPECT_TRUE(base::IsZero(s.LastUpdate));
  EXPECT_FALSE(base::IsZero(s.LastCheck));
  ASSERT_EQ(RequestCount(), 1u);
  EXPECT_EQ(fake_.Requests()[0].path, "/Record.List");
}

TEST_F(ManagerTest, UnchangedAddressMakesNoDNSPodCall) {
  auto m = Make();
  ASSERT_TRUE(m->ForceUpdate(base::Context::Background()).ok());
  const auto firstUpdate = m->State().LastUpdate;
  const size_t calls = RequestCount();

  // Someone else changes the record meanwhile; with the same address it is
  // not looked at again.
  fake_.FailWith(200, R"({"status":{"code":"1","message":""},"records":[]})", "Record.List");
  const auto before = base::Now();
  ASSERT_TRUE(m->ForceUpdate(base::Context::Background()).ok());
  auto s = m->State();
  EXPECT_EQ(RequestCount(), calls);
  EXPECT_GE(s.LastCheck, before);
  EXPECT_EQ(s.LastUpdate, firstUpdate);
  EXPECT_EQ(s.LastErr, "");
}

TEST_F(ManagerTest, DetectionFailureKeepsTheEarlierAddresses) {
  auto m = Make();
  ASSERT_TRUE(m->ForceUpdate(base::Context::Background()).ok());

  echo_.Answer("<html>503</html>", 503);
  {
    std::lock_guard lock(mu_);
    local_ = {"fe80::1", "fd00::1"};
  }
  const auto before = base::Now();
  auto err = m->ForceUpdate(base::Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "no public IPv6 found on local interfaces");
  auto s = m->State();
  EXPECT_EQ(s.LastErr, "no public IPv6 found on local interfaces");
  EXPECT_GE(s.LastCheck, before);
  EXPECT_EQ(s.CurrentIP, "2001:db8::1");
  EXPECT_EQ(s.PublishedIP, "2001:db8::1");

  // The local fallback finds the same address: nothing to publish, error cleared.
  {
    std::lock_guard lock(mu_);
    local_ = {"fe80::1", "2001:db8::1"};
  }
  const size_t calls = RequestCount();
  ASSERT_TRUE(m->ForceUpdate(base::Context::Background()).ok());
  EXPECT_EQ(m->State().LastErr, "");
  EXPECT_EQ(RequestCount(), calls);
}

TEST_F(ManagerTest, FailedPublishIsRetriedOnEveryUpdate) {
  auto m = Make();
  ASSERT_TRUE(m->ForceUpdate(base::Context::Background()).ok());
  const auto firstUpdate = m->State().LastUpdate;

  echo_.Answer("2001:db8::2");
  fake_.FailWith(200, R"({"status":{"code":"-15","message":"Domain has been banned"}})",
                 "Record.Modify");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const size_t calls = RequestCount();
    auto err = m->ForceUpdate(base::Context::Background());
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message(), "dnspod Record.Modify: Domain has been banned");
    auto s = m->State();
    EXPECT_EQ(s.CurrentIP, "2001:db8::2");
    EXPECT_EQ(s.PublishedIP, "2001:db8::1");
    EXPECT_EQ(s.LastErr, "dnspod Record.Modify: Domain has been banned");
    EXPECT_EQ(s.LastUpdate, firstUpdate);
    EXPECT_EQ(RequestCount(), calls + 2);  // listed and modified again
  }

  fake_.ClearFailure();
  ASSERT_TRUE(m->ForceUpdate(base::Context::Background()).ok());
  auto s = m->State();
  EXPECT_EQ(s.PublishedIP, "2001:db8::2");
  EXPECT_EQ(s.LastErr, "");
  EXPECT_GT(s.LastUpdate, firstUpdate);
  EXPECT_EQ(fake_.Records()[0].value, "2001:db8::2");
}

TEST_F(ManagerTest, ApexAndStateJson) {
  for (const std::string sub : {"@", ""}) {
    auto m = Make(sub);
    auto fresh = m->State().ToJson();
    EXPECT_EQ(base::json::DumpCompact(fresh),
              R"({"currentIP":"","publishedIP":"","lastCheck":"0001-01-01T00:00:00Z",)"
              R"("lastUpdate":"0001-01-01T00:00:00Z","fqdn":"example.com"})");
  }

  auto m = Make("@");
  ASSERT_TRUE(m->ForceUpdate(base::Context::Background()).ok());
  auto create = fake_.Requests().back();
  EXPECT_EQ(create.path, "/Record.Create");
  EXPECT_EQ(create.Field("sub_domain"), "@");

  fake_.FailWith(500, "down");
  echo_.Answer("2001:db8::3");
  ASSERT_FALSE(m->ForceUpdate(base::Context::Background()).ok());
  auto s = m->State();
  auto j = s.ToJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"currentIP", "publishedIP", "lastCheck", "lastUpdate",
                                            "lastErr", "fqdn"}));
  EXPECT_EQ(j["lastErr"], "http 500: down");
  EXPECT_EQ(j["currentIP"], "2001:db8::3");
  EXPECT_EQ(j["publishedIP"], "2001:db8::1");
  EXPECT_EQ(j["lastCheck"], base::FormatRfc3339(s.LastCheck));
  auto parsed = base::ParseRfc3339(j["lastUpdate"].get<std::string>());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, s.LastUpdate);
}

TEST_F(ManagerTest, RunUpdatesAtOnceThenEveryIntervalUntilCancelled) {
  auto m = Make("home", 5ms);
  auto ctx = base::Context::Background().WithCancel();
  auto done = std::async(std::launch::async, [&] { m->Run(ctx); });
  CancelOnExit cleanup{{ctx}};

  ASSERT_TRUE(Eventually([&] { return m->State().PublishedIP == "2001:db8::1"; }));
  echo_.Answer("2001:db8::2");
  ASSERT_TRUE(Eventually([&] { return m->State().PublishedIP == "2001:db8::2"; }));
  EXPECT_EQ(fake_.Records().size(), 1u);

  ctx.Cancel();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

TEST_F(ManagerTest, FirstUpdateRunsWithoutWaitingForTheInterval) {
  auto m = Make("home", 24h);
  auto ctx = base::Context::Background().WithCancel();
  auto done = std::async(std::launch::async, [&] { m->Run(ctx); });
  CancelOnExit cleanup{{ctx}};
  ASSERT_TRUE(Eventually([&] { return !m->State().PublishedIP.empty(); }));
  m->Stop();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  m->Stop();  // a second stop is harmless

  // Once stopped, a later Run returns without any update.
  const int hits = echo_.hits();
  m->Run(base::Context::Background());
  EXPECT_EQ(echo_.hits(), hits);
}

TEST_F(ManagerTest, ZeroIntervalDoesNotSpin) {
  auto m = Make("home", std::chrono::steady_clock::duration::zero());
  auto ctx = base::Context::Background().WithCancel();
  auto done = std::async(std::launch::async, [&] { m->Run(ctx); });
  CancelOnExit cleanup{{ctx}};
  ASSERT_TRUE(Eventually([&] { return !m->State().PublishedIP.empty(); }));
  // Give a spinning loop the chance to show itself before counting.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(echo_.hits(), 1);
  ctx.Cancel();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

TEST_F(ManagerTest, CancellingEndsAnUpdateUnderWay) {
  auto m = Make();
  auto [release, entered] = HoldFirstEchoRequest();
  auto ctx = base::Context::Background().WithCancel();
  auto done = std::async(std::launch::async, [&] { m->Run(ctx); });
  CancelOnExit cleanup{{ctx, release}};
  entered.wait();
  ctx.Cancel();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  release.Cancel();
  // The interrupted update fell back to the (empty) interface list.
  EXPECT_EQ(m->State().LastErr, "no public IPv6 found on local interfaces");
  EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(ManagerTest, ForcedUpdateWaitsForTheTaskUpdate) {
  auto m = Make();
  auto [release, entered] = HoldFirstEchoRequest();
  auto ctx = base::Context::Background().WithCancel();
  auto done = std::async(std::launch::async, [&] { m->Run(ctx); });
  CancelOnExit cleanup{{ctx, release}};
  entered.wait();

  // While the task's update is held up, a forced update does not start its
  // own: it gives up when its context ends, having asked nobody.
  auto err = m->ForceUpdate(base::Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().Is(base::ErrorKind::kTimeout)) << err.error().message();
  EXPECT_EQ(echo_.hits(), 1);
  EXPECT_EQ(RequestCount(), 0u);

  // Once the task's update is through, the forced one runs after it.
  auto forced =
      std::async(std::launch::async, [&] { return m->ForceUpdate(base::Context::Background()); });
  release.Cancel();
  auto result = forced.get();
  EXPECT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(echo_.hits(), 2);
  EXPECT_EQ(fake_.Records().size(), 1u);
  ctx.Cancel();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace ddns
