/*
 * Windows has no signal mask to hold; quit requests are watched by WatchSessionEnd.
 */
#include "platform/quit_signals.h"

#include "platform/session_end.h"

namespace platform {

void BlockQuitSignals() {}

void WatchQuitSignals(const QuitSignals& signals, std::chrono::steady_clock::duration hold) {
  WatchSessionEnd(signals, hold);
}

}  // namespace platform
