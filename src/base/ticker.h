#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/context.h"
#include "base/signal.h"

namespace base {

// The rhythm of a background loop: ticks every `interval` counted from the
// ticker's creation, not from the end of the work between them. A tick that
// fell due while the loop was busy is taken at once; any further ticks
// missed meanwhile are dropped, and the rhythm stays where it was.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration interval, std::function<Clock::time_point()> now = Clock::now)
      : interval_(interval), now_(std::move(now)), next_(now_() + interval) {}

  // Waits for the next tick with `sleep`, which returns false when the wait
  // was cut short; then Wait returns false as well.
  bool Wait(const std::function<bool(Clock::duration)>& sleep) {
    auto now = now_();
    if (next_ <= now) {
      while (next_ <= now) next_ += interval_;
      // Nothing to wait for, but a loop that has been stopped still ends.
      return sleep(Clock::duration::zero());
    }
    auto wait = next_ - now;
    next_ += interval_;
    return sleep(wait);
  }
  bool Wait(const Context& ctx) {
    return Wait([&](Clock::duration d) { return ctx.Sleep(d); });
  }
  bool Wait(const OneShot& stop) {
    return Wait([&](Clock::duration d) { return !stop.WaitFor(d); });
  }

 private:
  Clock::duration interval_;
  std::function<Clock::time_point()> now_;
  Clock::time_point next_;
};

}  // namespace base
