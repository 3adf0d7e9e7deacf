#pragma once

#include <chrono>
#include <memory>

#include "base/signal.h"
#include "platform/quit_signals.h"

namespace platform {

// Windows has no SIGTERM: log-off and shutdown reach a GUI program as
// WM_QUERYENDSESSION/WM_ENDSESSION, a console as control events. Ctrl+C
// closes `quit`; the end of the session and a closed console close
// `sessionEnd` and then `quit`, and the handler holds (up to `hold`): Windows
// ends the process once it returns, and the shutdown ends it itself when its
// files are saved.
void WatchSessionEnd(const QuitSignals& signals, std::chrono::steady_clock::duration hold);

}  // namespace platform
