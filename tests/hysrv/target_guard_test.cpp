// The gate in front of every relayed target: refusals counted every time,
// logged once a minute per client and target, and the machine's own
// addresses followed as they change.
#include "hysrv/target_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using hysrv::Refusal;
using hysrv::TargetGuard;
using hysrv::TargetKind;

asio::ip::address Addr(const char* text) {
  return asio::ip::make_address(text);
}

// Replaces each outside dependency of TargetGuard. ownAddresses counts how often the machine's
// addresses are listed, onEvent and countRefused collect log lines and client ids, and now reads a
// clock the tests move by hand.
struct GuardFixture : ::testing::Test {
  TargetGuard::Options Options() {
    TargetGuard::Options options;
    options.ownAddresses = [this] {
      ++listings;
      return own;
    };
    options.onEvent = [this](const std::string& line) { lines.push_back(line); };
    options.countRefused = [this](const std::string& id) { counted.push_back(id); };
    options.now = [this] { return now; };
    return options;
  }

  TargetGuard::Clock::time_point now{std::chrono::hours(1)};
  std::vector<asio::ip::address> own{Addr("127.0.0.1"), Addr("203.0.113.7")};
  int listings = 0;
  std::vector<std::string> lines;
  std::vector<std::string> counted;
};

TEST_F(GuardFixture, EveryRefusalCountsButTheLogHearsOfEachClientAndTargetOnceAMinute) {
  TargetGuard guard(Options());
  const hy2::OutboundClient alice{"198.51.100.1:1000", "alice"}, bob{"198.51.100.2:2000", "bob"};
  const Refusal lan{false, TargetKind::kPrivate};
  struct Step {
    const hy2::OutboundClient& client;
    const char* target;
    std::chrono::seconds after;  // since the step before
    bool logged;
  };
  // Trace: alice on :80 at t=0 is logged; +1 s and +58 s (59 s in all) are silent. :443 is a new
  // target and bob a new client, so both log. +1 s brings alice's :80 to 60 s and it logs again,
  // then 30 s later it is silent.
  const Step steps[] = {
      {alice, "192.168.1.1:80", 0s, true},   {alice, "192.168.1.1:80", 1s, false},
      {alice, "192.168.1.1:80", 58s, false}, {alice, "192.168.1.1:443", 0s, true},
      {bob, "192.168.1.1:80", 0s, true},     {alice, "192.168.1.1:80", 1s, true},
      {alice, "192.168.1.1:80", 30s, false},
  };
  std::vector<std::string> wantCounted;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.client.id + " " + step.target);
    now += step.after;
    const std::size_t before = lines.size();
    guard.Record(step.client, step.target, lan);
    // Every refusal is counted, whether it was logged or not.
    wantCounted.push_back(step.client.id);
    ASSERT_EQ(lines.size(), before + (step.logged ? 1 : 0));
    if (step.logged) {
      EXPECT_EQ(lines.back(), "refused: " + step.client.address + " id=" + step.client.id +
                                  ": target " + step.target +
                                  " is refused: a private network cannot be reached "
                                  "through the proxy");
    }
  }
  EXPECT_EQ(counted, wantCounted);
}

TEST_F(GuardFixture, OwnAddressesAreAskedAgainOnlyOnceTheyAreOld) {
  TargetGuard guard(Options());
  // The first Check lists the addresses once, and the second reuses that list.
  EXPECT_EQ(guard.Check(Addr("203.0.113.7"), 80)->kind, TargetKind::kOwnAddress);
  EXPECT_EQ(guard.Check(Addr("10.1.2.3"), 80)->kind, TargetKind::kPrivate);
  EXPECT_EQ(listings, 1);

  own.push_back(Addr("2409:8a00::5"));  // a new address the system just gave us
  // Nine seconds on, the list is still fresh: no new listing, and the new address is not yet known
  // as own.
  now += 9s;
  (void)guard.Check(Addr("8.8.8.8"), 53);
  EXPECT_EQ(listings, 1);
  EXPECT_FALSE(guard.Check(Addr("2409:8a00::5"), 443)) << "still the old list";
  // At ten seconds the list is old, so the next Check lists again and finds the new address.
  now += 1s;
  EXPECT_EQ(guard.Check(Addr("2409:8a00::5"), 443)->kind, TargetKind::kOwnAddress);
  EXPECT_EQ(listings, 2);
}

TEST_F(GuardFixture, TheDashboardGuardHoldsEvenWhereThePolicyIsOff) {
  auto options = Options();
  auto protect = hysrv::ProtectedTargets::Parse({"127.0.0.1:8080"});
  ASSERT_TRUE(protect.ok());
  options.protect = *protect;
  options.policy.allowAll = true;
  TargetGuard guard(std::move(options));
  auto refused = guard.Check(Addr("::ffff:127.0.0.1"), 8080);
  ASSERT_TRUE(refused);
  EXPECT_EQ(hysrv::RefusalMessage("localhost:8080", *refused),
            hysrv::ProtectedRefusal("localhost:8080"));
  // Another port and another host pass, because allowAll switches the policy off.
  EXPECT_FALSE(guard.Check(Addr("127.0.0.1"), 8081));
  EXPECT_FALSE(guard.Check(Addr("192.168.1.1"), 80));
  EXPECT_EQ(listings, 0) << "no policy, no need for the machine's addresses";
}

}  // namespace
