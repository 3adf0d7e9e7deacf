/*
 * Starts detached threads with _beginthreadex, handing run and arg over in a heap ThreadStart that
 * the new thread frees.
 */
#include <windows.h>

#include <process.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "base/detached_thread.h"

namespace base::internal {
namespace {

struct ThreadStart {
  void (*run)(void*) noexcept;
  void* arg;
};

unsigned __stdcall RunThreadStart(void* p) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
  start->run(start->arg);
  return 0;
}

}  // namespace

void StartThread(void (*run)(void*) noexcept, void* arg) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{run, arg});
  // _beginthreadex rather than CreateThread: the task may use the C runtime.
  uintptr_t handle = _beginthreadex(nullptr, 0, RunThreadStart, start.get(), 0, nullptr);
  if (handle == 0) throw std::system_error(errno, std::generic_category(), "start thread");
  // Ownership passes to the thread only after a successful start; on failure the unique_ptr frees
  // it. Closing the handle leaves the thread running.
  start.release();
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace base::internal
