#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/product.h"
#include "base/signal.h"
#include "desktop/logbuf.h"
#include "platform/tray.h"

namespace updater {
class Service;
}

namespace desktop {

inline constexpr const char* kTrayTooltip = base::kTrayTooltip;

// What the tray's menu acts on.
struct TrayMenuDeps {
  std::shared_ptr<updater::Service> updater;
  std::shared_ptr<LogBuf> logs;
  std::shared_ptr<base::OneShot> quit;
  // Focuses the dashboard window, or opens one when there is none.
  std::function<void()> showDashboard;
  std::chrono::steady_clock::duration checkTimeout = std::chrono::seconds(30);
};

// The icon, tooltip and the three items with their separator. Clicks are
// served by a task of their own, so the tray's thread never waits on them;
// that task ends with the quit item (or with the process).
platform::TrayConfig BuildTrayMenu(const TrayMenuDeps& deps);

// The tray's update action: check now, and install a newer release at once.
void trayCheckAndApply(updater::Service& service, LogBuf& logs,
                       std::chrono::steady_clock::duration checkTimeout = std::chrono::seconds(30));

// A Windows icon file holding one PNG image (Vista and later read those).
std::string IcoFromPng(std::string_view png);

}  // namespace desktop
