#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

// A cancellation token with an optional deadline. Copies share the same
// state; a derived context is cancelled with its parent and never outlives
// the parent's deadline. Long operations (HTTP, DNS, waits) take one and
// stop promptly when it fires.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Cancels this context and every context derived from it.
  void Cancel() const;

  // Cancelled, or the deadline has passed.
  bool Done() const;

  // Why the context is done: "context canceled" (kind kCancelled) or
  // "context deadline exceeded" (kind kTimeout). Only meaningful once Done().
  Error Err() const;

  std::optional<Clock::time_point> Deadline() const;

  // Waits for the duration; false when the context ended the wait early.
  bool Sleep(Clock::duration duration) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace base
