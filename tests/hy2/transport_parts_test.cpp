// Parts of the transport that decide on their own: holding refused sends,
// admitting new connections and keeping the stateless-reset secret.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "hy2/admission.h"
#include "hy2/hy2.h"
#include "hy2/reset_secret.h"
#include "hy2/udp_socket.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using hy2::Endpoint;
using hy2::SendOutcome;
using hy2::SendResult;

// A socket whose buffer takes `room` more bytes (whole packets only).
struct FakeSocket {
  std::size_t room = SIZE_MAX;
  std::vector<std::string> wire;  // packets in the order they left

  SendResult Send(const uint8_t* data, std::size_t len, std::size_t segment) {
    std::size_t sent = 0;
    while (sent < len) {
      std::size_t n = std::min(segment, len - sent);
      if (n > room) return {SendOutcome::kWouldBlock, sent};
      room -= n;
      wire.emplace_back(reinterpret_cast<const char*>(data) + sent, n);
      sent += n;
    }
    return {SendOutcome::kSent, sent};
  }
};

struct HeldSendsTest : ::testing::Test {
  FakeSocket sock;
  hy2::HeldSends held{[this](const uint8_t* d, std::size_t len, std::size_t seg, const Endpoint&,
                             const Endpoint&) { return sock.Send(d, len, seg); }};
  Endpoint to{asio::ip::address_v4::loopback(), 1};

  bool Send(const std::string& bytes, std::size_t segment) {
    return held.Send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), segment, to,
                     Endpoint());
  }
};

// A full buffer in the middle of a batch: what did not go out waits, later
// packets queue behind it, and everything leaves in order once there is
// room again.
TEST_F(HeldSendsTest, FullBufferHoldsTheRestOfTheBatchInOrder) {
  sock.room = 4;
  EXPECT_FALSE(Send("aabbcc", 2));  // "aa" and "bb" fit
  EXPECT_TRUE(held.holding());
  EXPECT_EQ(held.heldBytes(), 2u);
  EXPECT_FALSE(Send("dd", 2));  // queued behind, not sent past the held ones
  EXPECT_FALSE(held.Resume());  // still full
  EXPECT_EQ(sock.wire, (std::vector<std::string>{"aa", "bb"}));
  sock.room = SIZE_MAX;
  EXPECT_TRUE(held.Resume());
  EXPECT_FALSE(held.holding());
  EXPECT_EQ(held.heldBytes(), 0u);
  EXPECT_EQ(sock.wire, (std::vector<std::string>{"aa", "bb", "cc", "dd"}));
  EXPECT_TRUE(Send("ee", 2));
}

TEST_F(HeldSendsTest, HeldBytesAreBoundedByDroppingTheOldest) {
  sock.room = 0;
  std::string big(hy2::HeldSends::kMaxHeldBytes / 2 + 1, 'x');
  Send(big, big.size());
  Send(big, big.size());
  Send("last", 4);
  EXPECT_LE(held.heldBytes(), hy2::HeldSends::kMaxHeldBytes);
  sock.room = SIZE_MAX;
  EXPECT_TRUE(held.Resume());
  ASSERT_FALSE(sock.wire.empty());
  EXPECT_EQ(sock.wire.back(), "last");
  EXPECT_LT(sock.wire.size(), 3u);
}

TEST(Admission, CapsPerAddressAndInAllAndAsksForRetryUnderLoad) {
  hy2::ServerConfig cfg;
  cfg.maxUnauthenticated = 5;
  cfg.maxUnauthenticatedPerAddress = 3;
  cfg.retryAboveHandshakes = 2;
  hy2::Admission a(cfg);
  using Stage = hy2::Admission::Stage;
  using Verdict = hy2::Admission::Verdict;
  auto ip1 = asio::ip::make_address("192.0.2.1"), ip2 = asio::ip::make_address("2001:db8::2");

  EXPECT_EQ(a.Judge(ip1, false), Verdict::kAccept);
  a.Move(ip1, Stage::kNone, Stage::kHandshake);
  a.Move(ip1, Stage::kNone, Stage::kHandshake);
  // Two handshakes open: unproven addresses go through Retry first.
  EXPECT_EQ(a.Judge(ip2, false), Verdict::kRetry);
  EXPECT_EQ(a.Judge(ip2, true), Verdict::kAccept);
  a.Move(ip1, Stage::kHandshake, Stage::kAwaitingAuth);
  a.Move(ip1, Stage::kNone, Stage::kHandshake);
  // ip1 holds three unauthenticated connections: its limit.
  EXPECT_EQ(a.Judge(ip1, true), Verdict::kRefuse);
  EXPECT_EQ(a.Judge(ip2, true), Verdict::kAccept);
  // Authenticating frees the slot.
  a.Move(ip1, Stage::kAwaitingAuth, Stage::kAuthenticated);
  EXPECT_EQ(a.Judge(ip1, true), Verdict::kAccept);
  a.Move(ip2, Stage::kNone, Stage::kHandshake);
  a.Move(ip2, Stage::kNone, Stage::kHandshake);
  a.Move(ip2, Stage::kNone, Stage::kHandshake);
  // Five unauthenticated in all: nobody new gets in.
  EXPECT_EQ(a.unauthenticated(), 5u);
  EXPECT_EQ(a.Judge(asio::ip::make_address("198.51.100.7"), true), Verdict::kRefuse);
  // Connections that end give their slots back.
  for (int i = 0; i < 3; ++i) a.Move(ip2, Stage::kHandshake, Stage::kNone);
  a.Move(ip1, Stage::kHandshake, Stage::kNone);
  a.Move(ip1, Stage::kHandshake, Stage::kNone);
  a.Move(ip1, Stage::kAuthenticated, Stage::kNone);
  EXPECT_EQ(a.unauthenticated(), 0u);
  EXPECT_EQ(a.handshakes(), 0u);
}

TEST(ResetSecret, CreatedOnceOwnerOnlyAndReplacedWhenDamaged) {
  testsupport::TempDir dir;
  std::string path = dir.File("reset.key");
  auto first = hy2::LoadOrCreateResetSecret(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(testsupport::HasMode(path, 0600));
  auto again = hy2::LoadOrCreateResetSecret(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);

  ASSERT_TRUE(base::WriteFileOwnerOnly(path, "short").ok());
  auto replaced = hy2::LoadOrCreateResetSecret(path);
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(base::ReadFile(path)->size(), 32u);

  auto fresh1 = hy2::LoadOrCreateResetSecret("");
  auto fresh2 = hy2::LoadOrCreateResetSecret("");
  ASSERT_TRUE(fresh1.ok() && fresh2.ok());
  EXPECT_NE(*fresh1, *fresh2);

  auto unwritable = hy2::LoadOrCreateResetSecret(dir.File("missing/dir/reset.key"));
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().message().rfind("reset secret: ", 0), 0u);
}

}  // namespace
