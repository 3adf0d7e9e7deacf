#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/time.h"
#include "clientstats/store.h"

namespace clientstats::testing {

// A wall clock the test moves by hand, in whole seconds from a fixed instant.
class ManualClock {
 public:
  ManualClock() : base_(*base::ParseRfc3339("2026-01-02T03:04:05Z")) {}
  void Set(long long seconds) { offset_->store(seconds); }
  base::Time At(long long seconds) const { return base_ + std::chrono::seconds(seconds); }
  std::function<base::Time()> Func() const {
    return [base = base_, offset = offset_] { return base + std::chrono::seconds(offset->load()); };
  }

 private:
  base::Time base_;
  std::shared_ptr<std::atomic<long long>> offset_ = std::make_shared<std::atomic<long long>>(0);
};

// Polls `cond` until it holds or a generous deadline passes; background work
// in these tests finishes in milliseconds, the deadline only stops a hang.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

inline std::shared_ptr<Store> MustOpen(const std::string& path, GeoLookupFunc lookup = nullptr,
                                       Options options = {}, EventFunc onEvent = nullptr) {
  auto store = New(path, std::move(lookup), std::move(onEvent), std::move(options));
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().message());
  return store.ok() ? *store : nullptr;
}

}  // namespace clientstats::testing
