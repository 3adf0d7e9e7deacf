/*
 * Keeps each context's cancel flag, deadline and weakly held children in a shared State behind its
 * mutex. Derived contexts register with their parent, and cancelling walks that tree downward.
 * Sleep waits on the condition variable that cancellation notifies.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;

  // Live children are collected under this node's lock but cancelled after the lock is released,
  // so no two nodes' locks are held at once. A second cancel stops at the flag.
  void CancelTree() {
    std::vector<std::shared_ptr<State>> live;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      for (auto& weak : children) {
        if (auto child = weak.lock()) live.push_back(std::move(child));
      }
      children.clear();
    }
    cv.notify_all();
    for (auto& child : live) child->CancelTree();
  }
};

Context Context::Background() {
  return Context(std::make_shared<State>());
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mu);
  child->deadline = state_->deadline;
  // A child of an already cancelled parent starts cancelled and is not registered. Otherwise,
  // expired entries are pruned on each registration.
  if (state_->cancelled) {
    child->cancelled = true;
  } else {
    auto& siblings = state_->children;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [](const std::weak_ptr<State>& w) { return w.expired(); }),
                   siblings.end());
    siblings.push_back(child);
  }
  return Context(child);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  std::lock_guard lock(child.state_->mu);
  auto& current = child.state_->deadline;
  // The earlier deadline wins, so a child never outlasts its parent's deadline.
  if (!current || deadline < *current) current = deadline;
  return child;
}

void Context::Cancel() const {
  state_->CancelTree();
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return Error("context canceled", ErrorKind::kCancelled);
  return Error("context deadline exceeded", ErrorKind::kTimeout);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::Sleep(Clock::duration duration) const {
  auto until = Clock::now() + duration;
  std::unique_lock lock(state_->mu);
  // The wait is capped at the deadline. With 1 s left, Sleep(5 s) wakes after 1 s and returns
  // false, as it does when the context is cancelled.
  bool limited = state_->deadline && *state_->deadline < until;
  if (limited) until = *state_->deadline;
  bool cancelled = state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  return !cancelled && !limited;
}

}  // namespace base
