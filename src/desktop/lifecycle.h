#pragma once

#include <chrono>

#include "desktop/startup.h"

namespace desktop {

struct LifecycleOptions {
  // A shutdown that hangs longer than this ends the process with status 2.
  std::chrono::steady_clock::duration watchdog = std::chrono::seconds(25);
  std::chrono::steady_clock::duration httpShutdown = std::chrono::seconds(5);
  // When the session ends, the network clean-up gets this long once the
  // local files are saved: Windows ends the program about 5 s after telling
  // it the session ends.
  std::chrono::steady_clock::duration sessionEndCleanup = std::chrono::seconds(2);
  std::chrono::steady_clock::duration updaterFirstCheck = std::chrono::seconds(5);
  std::chrono::steady_clock::duration updaterInterval = std::chrono::hours(6);
};

// Everything after the settings are loaded: the log ring, the updater, the
// controller and the dashboard, auto-start, the background update checks,
// then waiting for a quit (dashboard, SIGINT or SIGTERM) and the orderly
// shutdown. Does not return: the process ends with the shutdown's status.
[[noreturn]] void RunProgram(const StartupResult& startup, const LifecycleOptions& options = {});

}  // namespace desktop
