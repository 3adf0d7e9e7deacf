#include "platform/quit_signals.h"

#include "platform/session_end.h"

namespace platform {

void BlockQuitSignals() {}

void WatchQuitSignals(const std::shared_ptr<base::OneShot>& quit,
                      std::chrono::steady_clock::duration hold) {
  WatchSessionEnd(quit, hold);
}

}  // namespace platform
