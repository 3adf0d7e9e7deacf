#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The system-tray icon with its menu. It runs on the thread that calls Run
// (the main thread), as the platforms' toolkits want.
namespace platform {

struct TrayMenuItem {
  std::string title;  // empty: a separator
  std::string tooltip;
};

struct TrayConfig {
  std::string iconIco;  // a Windows icon file (Windows)
  std::string iconPng;  // a PNG image (Linux)
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  // A click on items[index]; called on the tray's thread, so it must not
  // block.
  std::function<void(std::size_t index)> onClick;
  // The session is ending (Windows log-off or shut-down): runs the orderly
  // shutdown on the tray's thread before the system ends the process.
  std::function<void()> onSessionEnd;
  // One line for the log, from the tray's thread.
  std::function<void(const std::string& line)> log;
};

class Tray {
 public:
  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon and serves it until Quit. Where the desktop offers no
  // tray it says so in the log and only waits for Quit.
  void Run(const TrayConfig& config);

  // Ends Run; from any thread, any number of times, also before Run.
  void Quit();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
