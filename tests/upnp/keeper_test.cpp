// The pinhole keeper with the real miniupnpc client against a fake router
// on loopback.
#include "upnp/keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_igd.h"
#include "support/process.h"

namespace upnp {
namespace {

using ::testing::HasSubstr;
using testsupport::Eventually;

// Runs one Keeper on its own thread; the address callback and the log sink both take mu, so a test
// can swap the address mid-run and read lines while the keeper writes.
class KeeperTest : public ::testing::Test {
 protected:
  void Start(KeeperOptions options) {
    keeper = std::make_unique<Keeper>(
        NewMiniupnpcGateway(router.rootDescUrl()), 36712,
        [this] {
          std::lock_guard lock(mu);
          return address;
        },
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          lines.push_back(line);
        },
        options);
    // A fresh cancellable context for each start; StopKeeper cancels it and joins the runner.
    ctx = base::Context::Background().WithCancel();
    runner = std::thread([this] { keeper->Run(ctx); });
  }
  void StopKeeper() {
    ctx.Cancel();
    // The joinable check lets StopKeeper run twice, once in a test and again from TearDown.
    if (runner.joinable()) runner.join();
  }
  void TearDown() override { StopKeeper(); }

  std::string Log() {
    std::lock_guard lock(mu);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }

  testsupport::FakeIgd router;
  std::mutex mu;
  std::string address = "2001:db8::42";
  std::vector<std::string> lines;
  std::unique_ptr<Keeper> keeper;
  base::Context ctx = base::Context::Background();
  std::thread runner;
};

TEST_F(KeeperTest, OpensRenewsAndClosesThePinholeForThePublishedAddress) {
  KeeperOptions options;
  // A short lease keeps the test quick: two renewals must land within Eventually's wait.
  options.lease = std::chrono::seconds(2);
  options.renewBefore = std::chrono::milliseconds(1500);
  Start(options);

  ASSERT_TRUE(Eventually([&] { return !router.CallsOf("AddPinhole").empty(); })) << Log();
  auto add = router.CallsOf("AddPinhole")[0];
  EXPECT_EQ(add.args["InternalClient"], "2001:db8::42");
  EXPECT_EQ(add.args["InternalPort"], "36712");
  // 17 is the IP protocol number for UDP.
  EXPECT_EQ(add.args["Protocol"], "17");
  EXPECT_EQ(add.args["LeaseTime"], "2");
  EXPECT_EQ(add.args["RemotePort"], "0");
  ASSERT_TRUE(Eventually([&] { return keeper->Snapshot().Phase == "open"; }));
  State open = keeper->Snapshot();
  EXPECT_EQ(open.Address, "2001:db8::42");
  EXPECT_GT(open.OpenUntil, base::Now());
  EXPECT_THAT(open.Router, HasSubstr("/rootDesc.xml"));

  // Renewed before the lease ends, for the same pinhole.
  ASSERT_TRUE(Eventually([&] { return router.CallsOf("UpdatePinhole").size() >= 2; })) << Log();
  for (auto& update : router.CallsOf("UpdatePinhole")) {
    // Every renewal must name the same pinhole, the one the test expects to carry ID 1, and ask
    // for the full lease again.
    EXPECT_EQ(update.args["UniqueID"], "1");
    EXPECT_EQ(update.args["NewLeaseTime"], "2");
  }
  EXPECT_THAT(Log(), HasSubstr("upnp: pinhole renewed until "));

  // Cancelling must delete the pinhole exactly once and leave the phase closed.
  StopKeeper();
  auto deletes = router.CallsOf("DeletePinhole");
  ASSERT_EQ(deletes.size(), 1u) << Log();
  EXPECT_EQ(deletes[0].args["UniqueID"], "1");
  EXPECT_EQ(keeper->Snapshot().Phase, "closed");
  EXPECT_THAT(Log(), HasSubstr("upnp: pinhole closed for [2001:db8::42]:36712/udp"));
}

TEST_F(KeeperTest, PinholeFollowsANewAddress) {
  KeeperOptions options;
  options.lease = std::chrono::seconds(2);
  options.renewBefore = std::chrono::milliseconds(1700);
  Start(options);
  ASSERT_TRUE(Eventually([&] { return router.CallsOf("AddPinhole").size() == 1; }));
  {
    std::lock_guard lock(mu);
    // Changing what the address callback returns, under the lock it takes, is how the test moves
    // the published address.
    address = "2001:db8::99";
  }
  ASSERT_TRUE(Eventually([&] { return router.CallsOf("AddPinhole").size() == 2; })) << Log();
  EXPECT_EQ(router.CallsOf("AddPinhole")[1].args["InternalClient"], "2001:db8::99");
  // The old one went first.
  auto calls = router.Calls();
  // At least the first AddPinhole, one DeletePinhole and the second AddPinhole must be on record.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(router.CallsOf("DeletePinhole").at(0).args["UniqueID"], "1");
}

TEST_F(KeeperTest, ARefusingRouterIsReportedAndRetried) {
  router.Refuse(true);
  KeeperOptions options;
  // A short retry interval lets the keeper try again soon after Refuse(false).
  options.retryInterval = std::chrono::milliseconds(200);
  Start(options);
  ASSERT_TRUE(Eventually([&] { return keeper->Snapshot().Phase == "refused"; })) << Log();
  EXPECT_THAT(keeper->Snapshot().Detail, HasSubstr("Action not authorized"));
  EXPECT_THAT(Log(), HasSubstr("upnp: router refused the pinhole for [2001:db8::42]:36712/udp: "
                               "AddPinhole: Action not authorized"));
  // Once the router agrees, the next attempt opens it.
  router.Refuse(false);
  ASSERT_TRUE(Eventually([&] { return keeper->Snapshot().Phase == "open"; })) << Log();
}

TEST_F(KeeperTest, NoRouterAndNoAddressOpenNothing) {
  {
    std::lock_guard lock(mu);
    address.clear();
  }
  KeeperOptions options;
  // Polling the empty address every 20 ms keeps the keeper checking while it has nothing to open.
  options.addressPoll = std::chrono::milliseconds(20);
  Start(options);
  // Found, but with no public address there is nothing to open.
  ASSERT_TRUE(Eventually([&] { return !keeper->Snapshot().Router.empty(); })) << Log();
  StopKeeper();
  // With the router found but no address, the router must have seen no calls at all.
  EXPECT_TRUE(router.Calls().empty());

  // A root description on port 1 of loopback, where the test expects nothing to answer, and no
  // logger at all.
  Keeper lost(
      NewMiniupnpcGateway("http://127.0.0.1:1/rootDesc.xml"), 36712,
      [] { return std::string("2001:db8::42"); }, nullptr);
  // Cancelled and joined before the test ends, since the thread refers to lost on the stack.
  auto quick = base::Context::Background().WithCancel();
  std::thread run([&] { lost.Run(quick); });
  ASSERT_TRUE(Eventually([&] { return lost.Snapshot().Phase == "absent"; }));
  quick.Cancel();
  run.join();
}

}  // namespace
}  // namespace upnp
