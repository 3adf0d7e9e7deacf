#pragma once

#include <chrono>
#include <memory>

#include "base/signal.h"

namespace platform {

// Windows has no SIGTERM: log-off and shutdown reach a GUI program as
// WM_QUERYENDSESSION/WM_ENDSESSION, a console as control events. Both close
// `quit`, and the handler then holds the session's end (up to `hold`) so the
// orderly shutdown can save its files before Windows ends the process.
void WatchSessionEnd(const std::shared_ptr<base::OneShot>& quit,
                     std::chrono::steady_clock::duration hold);

}  // namespace platform
