/*
 * Builds the tray's configuration and handles its clicks away from the tray's thread. onClick only
 * pushes the item index onto a shared ClickQueue; a detached thread pops the indices in order and
 * runs each action, so slow work never blocks the tray. Each update check runs on a further
 * detached thread. Quit closes the quit signal and ends the click thread. IcoFromPng wraps the
 * embedded PNG in a single-image ICO container.
 */
#include "desktop/tray_menu.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "base/context.h"
#include "base/detached_thread.h"
#include "desktop/static_files.h"
#include "updater/updater.h"

namespace desktop {
namespace {

// These indices must match the order of config.items; the separator has no action and falls to the
// default case.
enum Item : std::size_t { kOpen = 0, kCheck = 1, kSeparator = 2, kQuit = 3 };

// Clicks in the order they came, handed from the tray's thread to the
// click task.
class ClickQueue {
 public:
  void Push(std::size_t item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(item);
    }
    // Notifies after the lock is released, so the woken thread does not block at once on the
    // mutex.
    cv_.notify_one();
  }
  std::size_t Pop() {
    std::unique_lock lock(mu_);
    // Blocks while the queue is empty; the queue is never closed, so the loop ends only through
    // Quit.
    cv_.wait(lock, [&] { return !items_.empty(); });
    std::size_t item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::size_t> items_;
};

void ServeClicks(const TrayMenuDeps& deps, ClickQueue& clicks) {
  for (;;) {
    switch (clicks.Pop()) {
      case kOpen:
        deps.showDashboard();
        break;
      case kCheck: {
        deps.showDashboard();
        // Several checks may run at once when the item is clicked again.
        base::StartDetachedThread(
            [updater = deps.updater, logs = deps.logs, timeout = deps.checkTimeout] {
              trayCheckAndApply(*updater, *logs, timeout);
            });
        break;
      }
      case kQuit:
        deps.quit->Close();
        // Clicks after this are still queued but never served.
        return;
      default:
        break;
    }
  }
}

void AppendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

void trayCheckAndApply(updater::Service& service, LogBuf& logs,
                       std::chrono::steady_clock::duration checkTimeout) {
  // Only the check is bounded by checkTimeout; Apply below runs with an uncancelled background
  // context.
  base::Context checkCtx = base::Context::Background().WithTimeout(checkTimeout);
  auto fetched = service.CheckOnce(checkCtx);
  if (!fetched.ok()) {
    logs.Add("tray check failed: " + fetched.error().message());
    return;
  }
  auto state = service.Snapshot();
  if (!state.Available) {
    // Reports the version the check fetched.
    logs.Addf("tray check: already up to date (v%s)", fetched->Version.c_str());
    return;
  }
  logs.Addf("tray check: applying v%s ...", state.Available->Version.c_str());
  if (auto applied = service.Apply(base::Context::Background(), *state.Available); !applied.ok()) {
    logs.Add("tray apply failed: " + applied.error().message());
  }
}

std::string IcoFromPng(std::string_view png) {
  std::string ico;
  // Layout: a 6-byte header, one 16-byte directory entry, then the PNG bytes unchanged.
  AppendLittleEndian(ico, 0, 2);  // reserved
  AppendLittleEndian(ico, 1, 2);  // an icon
  AppendLittleEndian(ico, 1, 2);  // one image
  // Width and height 0 stand for 256; the image's own header is what counts.
  auto side = [&](std::size_t offset) -> std::uint32_t {
    // Reads big-endian width (bytes 16–19) or height (20–23) from the PNG header; for example, 00
    // 00 00 40 gives 64. Input that is too short gives 0, and any value of 256 or more also gives
    // 0.
    if (png.size() < offset + 4) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[offset + i]);
    return v >= 256 ? 0 : v;
  };
  AppendLittleEndian(ico, side(16), 1);
  AppendLittleEndian(ico, side(20), 1);
  AppendLittleEndian(ico, 0, 1);   // no palette
  AppendLittleEndian(ico, 0, 1);   // reserved
  AppendLittleEndian(ico, 1, 2);   // planes
  AppendLittleEndian(ico, 32, 2);  // bits per pixel
  AppendLittleEndian(ico, static_cast<std::uint32_t>(png.size()), 4);
  // The image starts right after the header and the single entry, at byte 22.
  AppendLittleEndian(ico, 6 + 16, 4);
  ico.append(png);
  return ico;
}

platform::TrayConfig BuildTrayMenu(const TrayMenuDeps& deps) {
  platform::TrayConfig config;
  const EmbeddedFile* icon = FindEmbeddedFile("favicon.png");
  // Without an embedded favicon, both icon fields stay empty.
  if (icon != nullptr) {
    config.iconPng = std::string(icon->data);
    config.iconIco = IcoFromPng(icon->data);
  }
  config.tooltip = kTrayTooltip;
  config.items = {
      {"打开 Dashboard", ""},
      {"检查更新", "立即检查并自动安装新版本"},
      {"", ""},
      {"退出", "彻底停止服务并关闭进程"},
  };
  // The queue is shared by the click thread and the onClick lambda, and lives as long as either of
  // them.
  auto clicks = std::make_shared<ClickQueue>();
  base::StartDetachedThread([deps, clicks] { ServeClicks(deps, *clicks); });
  config.onClick = [clicks](std::size_t item) { clicks->Push(item); };
  config.log = [logs = deps.logs](const std::string& line) { logs->Add(line); };
  return config;
}

}  // namespace desktop
