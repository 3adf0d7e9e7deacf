/*
 * Runs run(arg) on a detached std::thread; a thread that cannot start throws std::system_error.
 */
#include <thread>

#include "base/detached_thread.h"

namespace base::internal {

void StartThread(void (*run)(void*) noexcept, void* arg) {
  std::thread([run, arg] { run(arg); }).detach();
}

}  // namespace base::internal
