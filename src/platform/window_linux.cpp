#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/detached_thread.h"
#include "base/files.h"
#include "platform/window.h"
#include "platform/window_notice.h"

// Last: Xlib defines macros (Status, None, Bool) that our headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace platform {
namespace {

bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

std::string ProfileDir() {
  for (const char* var : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    const char* dir = std::getenv(var);
    if (dir != nullptr && *dir != '\0') return base::JoinPath(dir, "nimbrel-edge-profile");
  }
  const char* home = std::getenv("HOME");
  std::string cache = base::JoinPath(home != nullptr ? home : "/tmp", ".cache");
  return base::JoinPath(cache, "nimbrel-edge-profile");
}

// Started in a session of its own with the null device as its streams, and
// collected by a thread of ours so it never lingers as a zombie.
bool StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  base::StartDetachedThread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  });
  return true;
}

std::mutex gX11Mu;
std::set<Display*> gOurDisplays;
XErrorHandler gPreviousHandler = nullptr;

// A window may vanish between listing and reading it; on our connections
// that error is expected and ignored, instead of Xlib's default of ending
// the process. Errors on anyone else's connection go where they went.
int OnX11Error(Display* d, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(gX11Mu);
    if (gOurDisplays.count(d) != 0) return 0;
    previous = gPreviousHandler;
  }
  return previous != nullptr ? previous(d, event) : 0;
}

struct DisplayCloser {
  void operator()(Display* d) const {
    XCloseDisplay(d);
    std::lock_guard lock(gX11Mu);
    gOurDisplays.erase(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Each call has its own connection: callers are the main thread and the
// tray's task, and Xlib connections are not shared between threads here.
DisplayPtr OpenX11() {
  if (!HasDisplay()) {
    windowNoticeOnce("no display: dashboard windows are not opened, focused or closed");
    return nullptr;
  }
  Display* raw = XOpenDisplay(nullptr);
  if (raw == nullptr) {
    windowNoticeOnce("no X11 display: dashboard windows cannot be found, focused or closed");
    return nullptr;
  }
  std::lock_guard lock(gX11Mu);
  gOurDisplays.insert(raw);
  // GTK installs its own handler when the tray starts; ours goes back on
  // top each time, passing other connections' errors on to it.
  XErrorHandler previous = XSetErrorHandler(OnX11Error);
  if (previous != OnX11Error) gPreviousHandler = previous;
  return DisplayPtr(raw);
}

std::vector<unsigned char> Property(Display* d, Window w, const char* name, Atom type) {
  Atom actualType;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actualType,
                         &format, &count, &remaining, &data) == Success &&
      data != nullptr) {
    out.assign(data, data + count * (format / 8 == 4 ? sizeof(long) : format / 8));
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string Title(Display* d, Window w) {
  auto utf8 = Property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
  if (utf8.empty()) utf8 = Property(d, w, "WM_NAME", AnyPropertyType);
  return std::string(utf8.begin(), utf8.end());
}

// Managed top-level windows in the window manager's order; withdrawn
// (hidden) windows are not in the list, minimised ones are.
std::vector<Window> MatchingWindows(Display* d, const std::string& substr) {
  auto raw = Property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW);
  std::vector<Window> found;
  for (size_t i = 0; i + sizeof(long) <= raw.size(); i += sizeof(long)) {
    Window w = static_cast<Window>(*reinterpret_cast<const unsigned long*>(&raw[i]));
    std::string title = Title(d, w);
    if (!title.empty() && title.find(substr) != std::string::npos) found.push_back(w);
  }
  return found;
}

void SendToRoot(Display* d, Window w, const char* message, long l0, long l1) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

// Source indication 2 ("pager"): a request on the user's behalf, which
// window managers honour without focus-stealing prevention.
constexpr long kSourcePager = 2;

// Chromium hands a new start over to the browser that holds the profile
// (its SingletonLock names "<host>-<pid>"). Callers open a window only when
// none of ours is left, so a holder still alive is one whose last window was
// just closed and that is shutting down: the hand-over to it would be lost.
void WaitForBrowserLeavingProfile(const std::string& profile) {
  char target[512];
  ssize_t n = readlink(base::JoinPath(profile, "SingletonLock").c_str(), target, sizeof target - 1);
  if (n <= 0) return;
  std::string lock(target, static_cast<size_t>(n));
  auto dash = lock.rfind('-');
  if (dash == std::string::npos) return;
  char* end = nullptr;
  long pid = std::strtol(lock.c_str() + dash + 1, &end, 10);
  if (pid <= 0 || end == nullptr || *end != '\0') return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::vector<std::string> chromiumExesLinux() {
  std::vector<std::string> found;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = base::JoinPath(dirs.substr(start, end - start), name);
      if (end > start && access(candidate.c_str(), X_OK) == 0) {
        found.push_back(candidate);
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

void OpenDashboardWindow(const std::string& url, int width, int height) {
  if (!HasDisplay()) {
    windowNoticeOnce("no display: dashboard windows are not opened, focused or closed");
    return;
  }
  const std::string profile = ProfileDir();
  (void)base::MakeDirs(profile);
  WaitForBrowserLeavingProfile(profile);
  auto args = buildChromiumArgs(url, width, height, profile);
  // Chromium refuses to start as root unless its sandbox is turned off.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  for (const auto& exe : chromiumExesLinux()) {
    if (StartDetached(exe, args)) return;
  }
  (void)StartDetached("xdg-open", {url});
}

bool FocusWindowByTitleSubstring(const std::string& substr) {
  DisplayPtr d = OpenX11();
  if (!d) return false;
  auto windows = MatchingWindows(d.get(), substr);
  if (windows.empty()) return false;
  // Restores a minimised window as well as raising and focusing it.
  SendToRoot(d.get(), windows.front(), "_NET_ACTIVE_WINDOW", kSourcePager, CurrentTime);
  XFlush(d.get());
  return true;
}

int CloseAllWindowsByTitleSubstring(const std::string& substr) {
  DisplayPtr d = OpenX11();
  if (!d) return 0;
  auto windows = MatchingWindows(d.get(), substr);
  for (Window w : windows) SendToRoot(d.get(), w, "_NET_CLOSE_WINDOW", CurrentTime, kSourcePager);
  XFlush(d.get());
  return static_cast<int>(windows.size());
}

}  // namespace platform
