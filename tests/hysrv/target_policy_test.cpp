// Which targets proxy clients may reach, by address.
#include "hysrv/target_policy.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

namespace {

using hysrv::AddressBlock;
using hysrv::TargetKind;
using hysrv::TargetPolicy;
using hysrv::TargetPolicyOptions;

asio::ip::address Addr(const char* text) {
  return asio::ip::make_address(text);
}

// kind is what ClassifyTarget and a default policy give; reachableWithLan tells whether allowLan
// turns the address into kReachable.
struct Case {
  const char* address;
  TargetKind kind;  // by default
  bool reachableWithLan;
};

constexpr TargetKind kReachable = TargetKind::kReachable;

// A captureless lambda converts to this function pointer, which sets the fields on default
// options.
TargetPolicyOptions With(void (*set)(TargetPolicyOptions&)) {
  TargetPolicyOptions options;
  set(options);
  return options;
}

// With the default policy, only rows marked kReachable pass. allowLan also opens private, shared
// NAT and link-local addresses, but never loopback, unspecified, multicast, broadcast or other
// non-global blocks.
const Case kCases[] = {
    // The internet, and the edges just outside refused blocks.
    {"8.8.8.8", kReachable, true},
    {"172.32.0.1", kReachable, true},
    {"100.128.0.1", kReachable, true},
    {"192.0.0.9", kReachable, true},
    {"2606:4700:4700::1111", kReachable, true},
    {"2001::1", kReachable, true},  // Teredo
    // This machine.
    {"127.0.0.1", TargetKind::kLoopback, false},
    {"127.255.0.9", TargetKind::kLoopback, false},
    {"::1", TargetKind::kLoopback, false},
    {"0.0.0.0", TargetKind::kUnspecified, false},
    {"0.1.2.3", TargetKind::kUnspecified, false},
    {"::", TargetKind::kUnspecified, false},
    // The owner's network.
    {"10.1.2.3", TargetKind::kPrivate, true},
    {"172.16.0.1", TargetKind::kPrivate, true},
    {"172.31.255.255", TargetKind::kPrivate, true},
    {"192.168.1.1", TargetKind::kPrivate, true},
    {"fd12:3456::1", TargetKind::kPrivate, true},
    {"100.64.0.1", TargetKind::kSharedNat, true},
    {"169.254.1.1", TargetKind::kLinkLocal, true},
    {"fe80::1", TargetKind::kLinkLocal, true},
    // Never a single far host.
    {"224.0.0.251", TargetKind::kMulticast, false},
    {"ff02::1", TargetKind::kMulticast, false},
    {"255.255.255.255", TargetKind::kBroadcast, false},
    {"240.0.0.1", TargetKind::kNotGlobal, false},
    {"192.0.2.1", TargetKind::kNotGlobal, false},
    {"198.18.0.1", TargetKind::kNotGlobal, false},
    {"203.0.113.7", TargetKind::kNotGlobal, false},
    {"2001:db8::1", TargetKind::kNotGlobal, false},
    {"2001:2::1", TargetKind::kNotGlobal, false},
    {"64:ff9b:1::1", TargetKind::kNotGlobal, false},
    // IPv4 carried in IPv6: mapped, compatible, the well-known NAT64 prefix.
    {"::ffff:8.8.8.8", kReachable, true},
    {"::ffff:127.0.0.1", TargetKind::kLoopback, false},
    {"::ffff:192.168.1.1", TargetKind::kPrivate, true},
    {"::8.8.8.8", kReachable, true},
    {"::192.168.1.1", TargetKind::kPrivate, true},
    {"::127.0.0.1", TargetKind::kLoopback, false},
    {"::5", TargetKind::kUnspecified, false},  // compatible form of 0.0.0.5
    {"64:ff9b::808:808", kReachable, true},
    {"64:ff9b::c0a8:101", TargetKind::kPrivate, true},
    {"64:ff9b::7f00:1", TargetKind::kLoopback, false},
};

TEST(TargetPolicyTest, EveryBlockInEveryFormWithAndWithoutLanAccess) {
  // Neither policy has own addresses, so only the address blocks decide.
  TargetPolicy byDefault({}, {});
  TargetPolicy withLan(With([](auto& o) { o.allowLan = true; }), {});
  for (const auto& c : kCases) {
    EXPECT_EQ(hysrv::ClassifyTarget(Addr(c.address)), c.kind) << c.address;
    EXPECT_EQ(byDefault.Judge(Addr(c.address)), c.kind) << c.address;
    // Only reachability is checked with LAN access, since an opened address reports kReachable
    // instead of its kind.
    EXPECT_EQ(withLan.Judge(Addr(c.address)) == kReachable, c.reachableWithLan) << c.address;
  }
}

// The machine's public address must not lead back into its own services,
// and the LAN setting does not open its LAN address either.
TEST(TargetPolicyTest, TheMachinesOwnAddressesStayRefused) {
  const std::vector<asio::ip::address> own = {Addr("2a00:1450::42"), Addr("192.168.1.50"),
                                              Addr("127.0.0.1"), Addr("93.184.216.34")};
  TargetPolicy withLan(With([](auto& o) { o.allowLan = true; }), own);
  EXPECT_EQ(withLan.Judge(Addr("2a00:1450::42")), TargetKind::kOwnAddress);
  EXPECT_EQ(withLan.Judge(Addr("192.168.1.50")), TargetKind::kOwnAddress);
  EXPECT_EQ(withLan.Judge(Addr("::ffff:93.184.216.34")), TargetKind::kOwnAddress);
  EXPECT_EQ(withLan.Judge(Addr("192.168.1.51")), kReachable);
  EXPECT_EQ(withLan.Judge(Addr("2a00:1450::43")), kReachable);
  EXPECT_EQ(withLan.Judge(Addr("127.0.0.1")), TargetKind::kLoopback);
}

TEST(TargetPolicyTest, TestAndBenchmarkSwitchesOpenOnlyWhatTheyName) {
  const std::vector<asio::ip::address> own = {Addr("127.0.0.1"), Addr("192.168.1.50")};
  TargetPolicy loopback(With([](auto& o) { o.allowLoopback = true; }), own);
  EXPECT_EQ(loopback.Judge(Addr("127.0.0.1")), kReachable);
  EXPECT_EQ(loopback.Judge(Addr("::1")), kReachable);
  EXPECT_EQ(loopback.Judge(Addr("192.168.1.50")), TargetKind::kOwnAddress);
  EXPECT_EQ(loopback.Judge(Addr("10.0.0.1")), TargetKind::kPrivate);

  TargetPolicy publicBlock(
      With([](auto& o) { o.publicBlocks = {*AddressBlock::Parse("10.200.0.0/16")}; }), own);
  EXPECT_EQ(publicBlock.Judge(Addr("10.200.3.4")), kReachable);
  EXPECT_EQ(publicBlock.Judge(Addr("10.201.0.1")), TargetKind::kPrivate);

  // allowAll lifts both the loopback and the own-address refusals.
  TargetPolicy all(With([](auto& o) { o.allowAll = true; }), own);
  EXPECT_EQ(all.Judge(Addr("127.0.0.1")), kReachable);
  EXPECT_EQ(all.Judge(Addr("192.168.1.50")), kReachable);
}

// A name with public and private answers is dialled on its public ones.
TEST(TargetPolicyTest, MixedAnswersKeepThePublicOnesInOrder) {
  using Endpoint = asio::ip::udp::endpoint;
  TargetPolicy policy({}, {});
  const std::vector<Endpoint> answers = {{Addr("192.168.1.1"), 53},
                                         {Addr("8.8.4.4"), 53},
                                         {Addr("::1"), 53},
                                         {Addr("2606:4700::1"), 53}};
  const auto kept = policy.Reachable(answers);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].address(), Addr("8.8.4.4"));
  EXPECT_EQ(kept[1].address(), Addr("2606:4700::1"));
  // When every answer is refused the result is empty.
  EXPECT_TRUE(policy.Reachable(std::vector<Endpoint>{{Addr("10.0.0.1"), 80}}).empty());
}

TEST(TargetPolicyTest, AddressBlocksParseOnlyWhenWhole) {
  // Rejected strings: a missing prefix length, lengths past 32 or 128, a non-address, trailing
  // text after the length, and a negative length.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "x/8", "10.0.0.0/8x", "10.0.0.0/-1"})
    EXPECT_FALSE(AddressBlock::Parse(bad).ok()) << bad;
  auto block = AddressBlock::Parse("172.16.0.0/12");
  ASSERT_TRUE(block.ok());
  EXPECT_TRUE(block->Contains(Addr("172.31.1.1")));
  EXPECT_TRUE(block->Contains(Addr("::ffff:172.20.0.1")));
  EXPECT_FALSE(block->Contains(Addr("172.32.0.0")));
  auto six = AddressBlock::Parse("fe80::/10");
  ASSERT_TRUE(six.ok());
  // fe80::/10 spans fe80 to febf, so febf::1 is inside and fec0::1 is just beyond.
  EXPECT_TRUE(six->Contains(Addr("febf::1")));
  EXPECT_FALSE(six->Contains(Addr("fec0::1")));
}

}  // namespace
