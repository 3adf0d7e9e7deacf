// Many threads started at once from several threads, as connection threads
// start their lookups: every one of them must run, and free its task after.
#include "base/detached_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

struct Tally {
  std::mutex mu;
  std::condition_variable changed;
  int ran = 0;
  int freed = 0;

  void Count(int& counter) {
    std::lock_guard lock(mu);
    ++counter;
    changed.notify_all();
  }
  bool WaitFor(const int& counter, int target) {
    std::unique_lock lock(mu);
    // A hang guard only: the wait ends when the last thread has counted.
    return changed.wait_for(lock, std::chrono::minutes(2), [&] { return counter == target; });
  }
};

// Move-only, so the task is moved into its thread, never copied; counts when
// the thread frees it.
struct FreeCounter {
  Tally* tally;
  ~FreeCounter() { tally->Count(tally->freed); }
};

TEST(DetachedThread, EveryStartedThreadRunsItsTaskAndFreesIt) {
  constexpr int kStarters = 8;
  constexpr int kThreadsPerStarter = 100;
  constexpr int kTotal = kStarters * kThreadsPerStarter;
  Tally tally;

  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&tally] {
      for (int i = 0; i < kThreadsPerStarter; ++i) {
        StartDetachedThread([&tally, freeCounter = std::make_unique<FreeCounter>(&tally)] {
          tally.Count(tally.ran);
        });
      }
    });
  }
  for (auto& t : starters) t.join();

  EXPECT_TRUE(tally.WaitFor(tally.ran, kTotal))
      << kTotal - tally.ran << " of " << kTotal << " started threads never ran";
  EXPECT_TRUE(tally.WaitFor(tally.freed, kTotal))
      << kTotal - tally.freed << " of " << kTotal << " tasks were never freed";
}

}  // namespace
}  // namespace base
