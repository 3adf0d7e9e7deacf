#pragma once

#include <functional>
#include <string>
#include <vector>

// The dashboard shown as a window of its own, and finding dashboard windows
// by their title to focus them or close leftovers.
namespace platform {

// Starts Chromium, Chrome or Edge in application mode on `url` with a private
// profile and the given size; falls back to the default browser. Returns at
// once and reports nothing.
void OpenDashboardWindow(const std::string& url, int width, int height);

// Brings the first visible (or minimised) top-level window whose title
// contains `substr` to the front; false when there is none.
bool FocusWindowByTitleSubstring(const std::string& substr);

// Asks every such window to close; returns how many were asked.
int CloseAllWindowsByTitleSubstring(const std::string& substr);

// Where the platform says, once, that it cannot show or find windows (no
// display). Without a sink the note goes to standard error.
void SetWindowNoticeSink(std::function<void(const std::string& line)> sink);

// The application-mode arguments of the browser, in order.
std::vector<std::string> buildChromiumArgs(const std::string& url, int width, int height,
                                           const std::string& profileDir);

// The browsers tried, in order, as full paths.
std::vector<std::string> chromiumExesWindows();  // from the Windows program folders
std::vector<std::string> chromiumExesLinux();    // installed ones found on PATH

}  // namespace platform
