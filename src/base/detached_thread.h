#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace base {

namespace internal {
// Starts run(arg) on a new thread that nobody joins. Throws std::system_error
// when no thread can be started; arg is then still the caller's.
void StartThread(void (*run)(void*) noexcept, void* arg);
}  // namespace internal

// Runs `task` on a thread of its own that nobody waits for, like
// std::thread(task).detach(). The mingw-w64 threads library behind std::thread
// loses about one detached thread in a thousand when many are started at once:
// the thread is reported started and never runs, so whoever waits for it waits
// forever. On Windows the thread is therefore started natively.
// Throws std::system_error when no thread can be started, as std::thread does;
// an exception that leaves the task ends the program, as it would there.
template <typename Task>
void StartDetachedThread(Task&& task) {
  using Owned = std::decay_t<Task>;
  auto owned = std::make_unique<Owned>(std::forward<Task>(task));
  internal::StartThread(
      [](void* arg) noexcept {
        std::unique_ptr<Owned> mine(static_cast<Owned*>(arg));
        (*mine)();
      },
      owned.get());
  owned.release();
}

}  // namespace base
