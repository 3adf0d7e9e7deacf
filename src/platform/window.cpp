/*
 * Routes window notices to a replaceable sink and builds the browser's application-mode arguments.
 * The sink is copied under gNoticeMu and called outside the lock.
 */
#include "platform/window.h"

#include <cstdio>
#include <mutex>

#include "platform/window_notice.h"

namespace platform {
namespace {

std::mutex gNoticeMu;
std::function<void(const std::string&)> gNoticeSink;

}  // namespace

void SetWindowNoticeSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard lock(gNoticeMu);
  gNoticeSink = std::move(sink);
}

void windowNoticeOnce(const std::string& line) {
  // One flag for all notices: only the first line in the process is shown, whichever text it
  // carries.
  static std::once_flag once;
  std::call_once(once, [&] {
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard lock(gNoticeMu);
      sink = gNoticeSink;
    }
    if (sink) {
      sink(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  });
}

std::vector<std::string> buildChromiumArgs(const std::string& url, int width, int height,
                                           const std::string& profileDir) {
  // Width 1200 and height 800 give "--window-size=1200,800".
  return {
      "--app=" + url,
      "--new-window",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--window-position=200,100",
      "--user-data-dir=" + profileDir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate,InfiniteSessionRestore",
  };
}

}  // namespace platform
