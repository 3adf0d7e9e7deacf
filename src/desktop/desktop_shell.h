#pragma once

#include <functional>
#include <string>

#include "desktop/logbuf.h"
#include "desktop/startup.h"
#include "desktop/tray_menu.h"

// Where the program meets the desktop: the single-instance guard, the
// dashboard window, the tray and the terminal.
namespace desktop {

// Takes the single-instance guard, or hands over to the instance that runs
// (exit 0), or clears away a dead one. Ends the process through the fatal
// box when the guard stays taken. Returns the guard's release, empty when
// the program runs without one.
std::function<void()> TakeSingleInstance(const StartupResult& startup);

// Focuses the dashboard window, or opens one when none is found.
void ShowDashboardWindow(const std::string& dashboardAddr);

// Closes dashboard windows left from an earlier run and opens a new one,
// unless `noOpen`.
void OpenDashboardAtStart(const std::string& dashboardAddr, bool noOpen, LogBuf& logs);

// Shows the tray on this thread until `deps.quit` fires. `onSessionEnd`
// runs the orderly shutdown when the system's session ends under us.
void RunTrayUntilQuit(const TrayMenuDeps& deps, std::function<void()> onSessionEnd);

// Writes "<date> <time> <line>" to standard error for every log line, so a
// terminal or a service's journal shows what the dashboard shows.
LogBuf::Echo StderrEcho();

// The first line on standard error: where the dashboard is.
void AnnounceDashboard(const std::string& dashboardAddr);

}  // namespace desktop
