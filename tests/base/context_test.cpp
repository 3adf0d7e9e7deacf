#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/signal.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellingAParentCancelsChildrenButNotTheReverse) {
  Context root = Context::Background();
  Context parent = root.WithCancel();
  Context child = parent.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  grandchild.Cancel();
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrorKind::kCancelled));
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(parent.WithCancel().Done()) << "derived from a cancelled parent";
}

TEST(Context, DeadlineIsInheritedAndEndsSleep) {
  Context limited = Context::Background().WithTimeout(50ms);
  Context child = limited.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *limited.Deadline());
  EXPECT_FALSE(child.Sleep(10s));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
}

TEST(Context, CancelWakesASleeperPromptly) {
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.WithCancel();  // unrelated derivation must not disturb the sleeper
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  canceller.join();
  EXPECT_TRUE(Context::Background().Sleep(1ms));
}

TEST(OneShot, ClosesOnceAndStaysClosed) {
  OneShot signal;
  EXPECT_FALSE(signal.WaitFor(1ms));
  signal.Close();
  signal.Close();
  EXPECT_TRUE(signal.IsClosed());
  EXPECT_TRUE(signal.WaitFor(0ms));
  signal.Wait();
}

}  // namespace
}  // namespace base
