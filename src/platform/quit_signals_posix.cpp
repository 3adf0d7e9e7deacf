/*
 * Turns the first SIGINT or SIGTERM into closing `quit`: both signals stay blocked, and one
 * detached thread takes them with sigwait, so no handler runs.
 */
#include "platform/quit_signals.h"

#include <pthread.h>
#include <signal.h>

#include "base/detached_thread.h"

namespace platform {
namespace {

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockQuitSignals() {
  sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchQuitSignals(const QuitSignals& signals, std::chrono::steady_clock::duration) {
  BlockQuitSignals();
  base::StartDetachedThread([set = quitSignals(), quit = signals.quit] {
    int sig = 0;
    // A nonzero result is an error rather than a signal, so it waits again.
    while (sigwait(&set, &sig) != 0) {
    }
    quit->Close();
  });
}

}  // namespace platform
