/*
 * Tests the firewall helpers against FakeFirewall, an in-memory FirewallApi whose profiles,
 * per-profile switches and rule list are public fields each case sets before the call.
 * Table-driven cases check PortListCovers on port-list syntax and EvaluateFirewall's verdict for
 * one program path and UDP port under varied rules and active profiles. AllowThroughFirewall is
 * checked to replace its own named rule when the port changes and leave others' rules alone, and
 * RemoveFromFirewall to call the elevation callback only when its rule exists and rights are
 * missing.
 */
#include "platform/firewall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace platform {
namespace {

// Mixed case and backslashes; one case below spells the same path differently and must still
// match.
const std::string kProgram = R"(C:\Program Files\Vandro\oradesk.exe)";

// The firewall as the COM API shows it: profiles, per-profile switch and
// the rule list, with every change recorded.
class FakeFirewall : public FirewallApi {
 public:
  // A bitmask of profiles; one case sets two bits at once.
  long active = kProfilePrivate;
  std::map<long, bool> enabled = {
      {kProfileDomain, true}, {kProfilePrivate, true}, {kProfilePublic, true}};
  std::vector<FirewallRule> rules;
  bool failRules = false;
  bool refuseChanges = false;
  // Without administrator rights Windows refuses to take a rule out, but
  // removing a name that is not there asks for nothing.
  bool admin = true;

  base::Result<long> ActiveProfiles() override { return active; }
  // A profile absent from the map reads as false, and operator[] adds it.
  base::Result<bool> EnabledFor(long profile) override { return enabled[profile]; }
  base::Result<std::vector<FirewallRule>> Rules() override {
    // The evaluation must turn this failure into kUnknown rather than a verdict.
    if (failRules) return base::Error("rules: access denied");
    return rules;
  }
  base::Status AddRule(const FirewallRule& rule) override {
    if (refuseChanges) return base::Error("add rule: access is denied");
    rules.push_back(rule);
    return base::Ok();
  }
  base::Status RemoveRules(const std::string& name) override {
    // Presence is checked first so that, without rights, removing an absent name succeeds as a
    // no-op.
    bool present = std::any_of(rules.begin(), rules.end(),
                               [&](const FirewallRule& r) { return r.name == name; });
    if (refuseChanges || (!admin && present)) return base::Error("remove rule: access is denied");
    // Every rule with the name goes, not only the first.
    std::erase_if(rules, [&](const FirewallRule& r) { return r.name == name; });
    return base::Ok();
  }
};

// Builds an inbound UDP allow for the given ports named "some rule"; the other fields keep
// FirewallRule's own defaults, which the cases below change one at a time.
FirewallRule AllowRule(std::string ports, std::string app = kProgram) {
  FirewallRule r;
  r.name = "some rule";
  r.application = std::move(app);
  r.protocol = kProtocolUdp;
  r.localPorts = std::move(ports);
  return r;
}

TEST(PortListCovers, SinglesRangesAndWildcards) {
  struct Case {
    const char* list;
    std::uint16_t port;
    bool covered;
  };
  // Empty and "*" cover any port; entries are comma-separated with optional blanks; "a-b" is an
  // inclusive range; "3671" shows matching by whole number, not prefix; malformed entries such as
  // "x" or "36712-" cover nothing.
  const Case cases[] = {
      {"", 36712, true},
      {"*", 36712, true},
      {"36712", 36712, true},
      {"36713", 36712, false},
      {"80,36712", 36712, true},
      {"80, 36712", 36712, true},
      {"36000-37000", 36712, true},
      {"36713-37000", 36712, false},
      {"80,443", 36712, false},
      {"3671", 36712, false},
      {"x", 36712, false},
      {"36712-", 36712, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(PortListCovers(c.list, c.port), c.covered);
  }
}

TEST(EvaluateFirewall, DecidesPerActiveProfile) {
  struct Case {
    const char* what;
    std::vector<FirewallRule> rules;
    long active;
    bool privateOn;
    FirewallVerdict verdict;
  };
  // Protocol 6 is TCP in the IANA numbering, so the UDP port is not covered.
  FirewallRule tcpOnly = AllowRule("36712");
  tcpOnly.protocol = 6;
  FirewallRule disabled = AllowRule("36712");
  disabled.enabled = false;
  FirewallRule outbound = AllowRule("36712");
  outbound.inbound = false;
  // An empty application and "*" make a block rule for any program and port, which must outweigh
  // the allow beside it.
  FirewallRule block = AllowRule("*", "");
  block.allow = false;
  FirewallRule publicOnly = AllowRule("36712");
  publicOnly.profiles = kProfilePublic;
  FirewallRule otherCase = AllowRule("36712", R"(c:/program files/vandro/ORADESK.EXE)");
  const Case cases[] = {
      {"no rule", {}, kProfilePrivate, true, FirewallVerdict::kBlocked},
      {"firewall off", {}, kProfilePrivate, false, FirewallVerdict::kAllowed},
      {"our rule", {AllowRule("36712")}, kProfilePrivate, true, FirewallVerdict::kAllowed},
      {"path in other case", {otherCase}, kProfilePrivate, true, FirewallVerdict::kAllowed},
      {"any program, any port",
       {AllowRule("", "")},
       kProfilePrivate,
       true,
       FirewallVerdict::kAllowed},
      {"old port", {AllowRule("443")}, kProfilePrivate, true, FirewallVerdict::kBlocked},
      {"other program",
       {AllowRule("36712", R"(C:\x.exe)")},
       kProfilePrivate,
       true,
       FirewallVerdict::kBlocked},
      {"tcp only", {tcpOnly}, kProfilePrivate, true, FirewallVerdict::kBlocked},
      {"disabled", {disabled}, kProfilePrivate, true, FirewallVerdict::kBlocked},
      {"outbound", {outbound}, kProfilePrivate, true, FirewallVerdict::kBlocked},
      {"block wins", {AllowRule("36712"), block}, kProfilePrivate, true, FirewallVerdict::kBlocked},
      {"other profile's rule", {publicOnly}, kProfilePrivate, true, FirewallVerdict::kBlocked},
      // Two active profiles (two networks): each must let it through.
      {"private off, public has the rule",
       {publicOnly},
       kProfilePrivate | kProfilePublic,
       false,
       FirewallVerdict::kAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirewall fw;
    fw.rules = c.rules;
    fw.active = c.active;
    // Only the private profile's switch varies; domain and public stay on from the map's defaults.
    fw.enabled[kProfilePrivate] = c.privateOn;
    EXPECT_EQ(EvaluateFirewall(fw, kProgram, 36712), c.verdict);
  }
  FakeFirewall unreadable;
  unreadable.failRules = true;
  // Reading the rules fails, so the answer is neither allowed nor blocked.
  EXPECT_EQ(EvaluateFirewall(unreadable, kProgram, 36712), FirewallVerdict::kUnknown);
}

TEST(AllowThroughFirewall, OneRuleThatFollowsThePort) {
  FakeFirewall fw;
  // Someone else's rule, for port 80, that must survive every change.
  fw.rules.push_back(AllowRule("80"));
  ASSERT_TRUE(AllowThroughFirewall(fw, kProgram, 36712).ok());
  EXPECT_EQ(EvaluateFirewall(fw, kProgram, 36712), FirewallVerdict::kAllowed);
  // Moving to a new port replaces our rule rather than adding a second.
  ASSERT_TRUE(AllowThroughFirewall(fw, kProgram, 40000).ok());
  // The old port's rule went: one rule of ours, for the new port.
  int ours = 0;
  for (const auto& r : fw.rules) {
    if (r.name != kFirewallRuleName) continue;
    ++ours;
    EXPECT_EQ(r.localPorts, "40000");
    EXPECT_EQ(r.application, kProgram);
    EXPECT_EQ(r.protocol, kProtocolUdp);
    EXPECT_TRUE(r.inbound && r.allow && r.enabled);
  }
  EXPECT_EQ(ours, 1);
  EXPECT_EQ(EvaluateFirewall(fw, kProgram, 36712), FirewallVerdict::kBlocked);
  // Our single rule plus the foreign port-80 rule.
  EXPECT_EQ(fw.rules.size(), 2u) << "a rule someone else made stays";

  // With changes refused, the first step, removing the old rule, fails, and its error gains the
  // prefix "remove firewall rule: ".
  fw.refuseChanges = true;
  auto refused = AllowThroughFirewall(fw, kProgram, 40001);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "remove firewall rule: remove rule: access is denied");
}

TEST(RemoveFromFirewall, AsksForRightsOnlyWhenARuleIsThereAndTheyAreMissing) {
  struct Case {
    const char* what;
    bool ruleThere;
    bool admin;
    // What the step started with administrator rights comes back with:
    // an error (prompt declined), or an exit status after doing its work.
    enum { kNoElevation, kStepRuns, kStepFails, kDeclined } elevation;
    int elevations;
    const char* error;  // "" = success
  };
  // Elevation is requested exactly when the rule is present and rights are missing; on a declined
  // prompt or a failed step the rule remains.
  const Case cases[] = {
      {"no rule: nothing to ask", false, false, Case::kStepRuns, 0, ""},
      {"already administrator", true, true, Case::kStepRuns, 0, ""},
      {"not administrator: the step asks", true, false, Case::kStepRuns, 1, ""},
      {"prompt declined", true, false, Case::kDeclined, 1,
       "remove firewall rule: the administrator prompt was declined"},
      {"the elevated step failed", true, false, Case::kStepFails, 1,
       "remove firewall rule: the elevated step failed with status 1"},
      {"may not ask", true, false, Case::kNoElevation, 0,
       "remove firewall rule: remove rule: access is denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirewall fw;
    fw.admin = c.admin;
    // The foreign rule goes first so front() can check it survives.
    fw.rules.push_back(AllowRule("80"));
    if (c.ruleThere) {
      FirewallRule ours = AllowRule("36712");
      ours.name = kFirewallRuleName;
      fw.rules.push_back(ours);
    }
    int elevations = 0;
    std::function<base::Result<int>()> elevate;
    if (c.elevation != Case::kNoElevation) {
      // Simulates the elevated process: it gains rights and runs the removal again with no
      // elevation callback.
      elevate = [&]() -> base::Result<int> {
        ++elevations;
        if (c.elevation == Case::kDeclined)
          return base::Error("the administrator prompt was declined");
        if (c.elevation == Case::kStepFails) return 1;
        fw.admin = true;
        EXPECT_TRUE(RemoveFromFirewall(fw, nullptr).ok());
        return 0;
      };
    }
    auto removed = RemoveFromFirewall(fw, elevate);
    EXPECT_EQ(elevations, c.elevations);
    // An empty expected message means success.
    if (*c.error == '\0') {
      EXPECT_TRUE(removed.ok()) << removed.error().message();
    } else {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().message(), c.error);
    }
    const bool ruleLeft = std::any_of(fw.rules.begin(), fw.rules.end(), [](const FirewallRule& r) {
      return r.name == kFirewallRuleName;
    });
    // Our rule stays only when it was there and removal failed.
    EXPECT_EQ(ruleLeft, c.ruleThere && *c.error != '\0');
    EXPECT_EQ(fw.rules.front().name, "some rule") << "a rule someone else made stays";
  }
}

}  // namespace
}  // namespace platform
