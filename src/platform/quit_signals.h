#pragma once

// The system's requests to end the program (signals, console events, the end
// of the session), all turned into one quit.

#include <chrono>
#include <memory>

#include "base/signal.h"

namespace platform {

// Holds SIGINT and SIGTERM for the watcher of WatchQuitSignals. Called first
// thing in main, before any thread exists (threads inherit the mask), so a
// signal that comes during start-up still ends the program in order. Windows
// has nothing to hold.
void BlockQuitSignals();

struct QuitSignals {
  // Closed when the program should end.
  std::shared_ptr<base::OneShot> quit = std::make_shared<base::OneShot>();
  // Closed before `quit` when the session is ending (log-off, shutdown, the
  // console closed): Windows ends the process a few seconds later, so what
  // is only on this machine has to be saved first.
  std::shared_ptr<base::OneShot> sessionEnd = std::make_shared<base::OneShot>();
};

// Closes the signals when the system asks the program to end. On POSIX that
// is SIGINT or SIGTERM (quit only), taken synchronously by one thread so
// nothing runs inside a signal handler. On Windows it is a console control
// event or the end of the session, which is then held for up to `hold` (see
// session_end.h).
void WatchQuitSignals(const QuitSignals& signals, std::chrono::steady_clock::duration hold);

}  // namespace platform
