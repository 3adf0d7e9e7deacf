// The Windows side of the desktop layer, run under wine: the named mutex,
// finding, focusing and closing windows by a Chinese title, the tray icon
// on its hidden window, and taskkill against a real child process. A plain
// program (no test framework is cross-built): each check prints PASS or
// FAIL, and the exit status counts the failures.
#include "platform/win_text.h"

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/product.h"
#include "platform/instance_guard.h"
#include "platform/process_cleanup.h"
#include "platform/tray.h"
#include "platform/window.h"

using namespace platform;

namespace {

// Counts FAIL lines across all checks; main turns the count into the exit status.
int failures = 0;

// Flushes after each line so every result is already written out if a later check hangs.
void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

template <typename F>
bool Eventually(F condition, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (condition()) return true;
    Sleep(20);
  }
  return condition();
}

void MutexChecks() {
  // The process id in the name keeps parallel runs from sharing one mutex. The other two identity
  // fields are left empty.
  InstanceIdentity identity{"OradeskWineTest_" + std::to_string(GetCurrentProcessId()), "", ""};
  auto first = AcquireSingleInstance(identity);
  // A holder gets a release function; a second acquire from the same process gets none, as checked
  // next.
  Check(first.ok() && !first->alreadyRunning && first->release, "first acquire holds the mutex");
  auto second = AcquireSingleInstance(identity);
  Check(second.ok() && second->alreadyRunning && !second->release,
        "second acquire reports already running");
  // Releasing the first holder must free the name for the third acquire.
  first->release();
  auto third = AcquireSingleInstance(identity);
  Check(third.ok() && !third->alreadyRunning, "after release a third acquire holds it");
  // Releases the third hold so the mutex does not outlive these checks.
  if (third.ok() && third->release) third->release();
  // The length argument keeps the embedded zero, which the C-string constructor would cut off.
  auto bad = AcquireSingleInstance(InstanceIdentity{std::string("a\0b", 3), "", ""});
  Check(!bad.ok(), "a name with a zero character is refused");
}

// Top-level windows of a thread of their own, as a browser's would be.
struct Windows {
  // Atomic because the window thread writes these handles and the counter while the main thread
  // reads them.
  std::atomic<HWND> shown{nullptr}, second{nullptr}, hidden{nullptr};
  std::atomic<int> closed{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  // Counts WM_CLOSE through the Windows pointer that Make stored in GWLP_USERDATA, then destroys
  // the window; other messages get default handling.
  static LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_CLOSE) {
      auto* self = reinterpret_cast<Windows*>(GetWindowLongPtrW(w, GWLP_USERDATA));
      ++self->closed;
      DestroyWindow(w);
      return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
  }

  HWND Make(const std::string& title, bool visible) {
    HWND w =
        CreateWindowExW(0, L"WineLayerTestWindow", win::Widen(title).c_str(), WS_OVERLAPPEDWINDOW,
                        100, 100, 300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    // Stores this for Proc to find the counter; it has to be set before any WM_CLOSE can arrive.
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    if (visible) ShowWindow(w, SW_SHOW);
    return w;
  }

  void Start() {
    // The class is registered and the windows are created on this thread, so it owns them and
    // pumps their messages, and the main thread reaches them as another thread's windows.
    thread = std::thread([this] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"WineLayerTestWindow";
      RegisterClassW(&wc);
      // Never shown, so the close check can prove that a matching title on an invisible window is
      // skipped.
      hidden = Make("Nimbrel服务端 hidden", false);
      shown = Make("仪表盘 — Nimbrel服务端", true);
      second = Make("Nimbrel服务端 second", true);
      MSG msg;
      // Peeks and sleeps rather than blocking in GetMessage, so stop is seen within about 10 ms
      // even when no message comes.
      while (!stop) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(10);
      }
    });
    // The second visible window is created last, so once it is set all three handles are ready.
    Eventually([&] { return second.load() != nullptr; });
  }
};

void WindowChecks() {
  Windows windows;
  windows.Start();
  HWND first = windows.shown.load(), second = windows.second.load();
  // Both are minimised so focusing has to restore one, not just raise it.
  ShowWindow(first, SW_MINIMIZE);
  ShowWindow(second, SW_MINIMIZE);
  Check(Eventually([&] { return IsIconic(first) != 0 && IsIconic(second) != 0; }),
        "both dashboard windows minimised");
  Check(FocusWindowByTitleSubstring("Nimbrel服务端"), "focus finds a window by its Chinese title");
  Check(Eventually([&] {
          HWND front = GetForegroundWindow();
          // Either window counts as success, since both match the title.
          return (front == first || front == second) && IsIconic(front) == 0;
        }),
        "a matching window is restored and in front");
  Check(!FocusWindowByTitleSubstring("no such title"), "no match: focus reports false");
  // Returns how many windows were asked to close.
  int asked = CloseAllWindowsByTitleSubstring("Nimbrel服务端");
  Check(asked == 2, "close asks both visible windows, not the hidden one (asked " +
                        std::to_string(asked) + ")");
  // WM_CLOSE is handled on the window thread, so the counter is polled.
  Check(Eventually([&] { return windows.closed.load() == 2; }), "both windows got WM_CLOSE");
  Check(IsWindow(windows.hidden.load()) != 0, "the hidden window is left alone");
  windows.stop = true;
  windows.thread.join();
}

// Whether our tray icon is known to the shell: modifying a missing icon
// fails.
bool IconPresent(HWND window) {
  // Probes icon id 1 on the given window; only the tooltip is touched.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  std::wcscpy(data.szTip, L"probe");
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

void TrayChecks() {
  Tray tray;
  TrayConfig config;
  config.tooltip = "Nimbrel服务端 — 运行中（双击打开 Dashboard）";
  config.items = {{"打开 Dashboard", ""}, {"检查更新", "x"}, {"", ""}, {"退出", "y"}};
  std::atomic<int> clicked{-1};
  std::atomic<bool> sessionEnded{false};
  config.onClick = [&](std::size_t i) { clicked = static_cast<int>(i); };
  config.onSessionEnd = [&] { sessionEnded = true; };
  // Run goes on its own thread; the main thread finds its window by class name and drives it with
  // messages.
  std::thread runner([&] { tray.Run(config); });
  HWND window = nullptr;
  Check(Eventually(
            [&] { return (window = FindWindowW(base::kTrayWindowClass, nullptr)) != nullptr; }),
        "the tray's hidden window exists");
  Check(Eventually([&] { return IconPresent(window); }), "the tray icon was added");
  Check(IsWindowVisible(window) == 0, "the tray's window stays hidden");

  // A double click on the icon opens the dashboard (the first item).
  PostMessageW(window, WM_APP + 1, 0, MAKELPARAM(WM_LBUTTONDBLCLK, 0));
  Check(Eventually([&] { return clicked.load() == 0; }), "double click acts as the first item");

  // Explorer restarted: the icon is gone until TaskbarCreated re-adds it.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  // Deletes the icon straight through the shell, as an Explorer restart would drop it.
  Shell_NotifyIconW(NIM_DELETE, &data);
  Check(!IconPresent(window), "icon removed behind the tray's back");
  // SendMessageW returns only after the window has handled the message, so the next check needs no
  // polling.
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  Check(IconPresent(window), "TaskbarCreated re-adds the icon");

  SendMessageW(window, WM_QUERYENDSESSION, 0, 0);
  SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  // Both messages were sent synchronously, so the callback has already run if it is going to.
  Check(sessionEnded.load(), "the session's end reaches the shutdown callback");

  // Calling Quit twice checks that a repeated Quit neither fails nor blocks the join.
  tray.Quit();
  tray.Quit();
  runner.join();
  Check(FindWindowW(base::kTrayWindowClass, nullptr) == nullptr, "quit removes the tray window");
}

void TaskkillChecks(const std::wstring& self) {
  // A real child under an image name of its own: a copy of this program
  // that only sleeps.
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The copy gives the child an image name of its own, so a kill by image name can match only it.
  std::wstring copy = std::wstring(temp) + L"oradesk_zombie_probe.exe";
  // FALSE lets the copy overwrite one left over from an earlier run.
  CopyFileW(self.c_str(), copy.c_str(), FALSE);
  // The "sleep" argument sends the child into main's 60-second sleep branch.
  std::wstring line = L"\"" + copy + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command line goes in as writable data because CreateProcessW may modify that buffer.
  bool started = CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &si, &pi) != 0;
  Check(started, "child started");
  if (!started) return;
  // Gives the child time to appear in the process list before taskkill looks.
  Sleep(500);
  InstanceIdentity identity{"", "oradesk_zombie_probe.exe", ""};
  auto killed = KillZombieProcesses(identity, static_cast<long>(GetCurrentProcessId()));
  const std::string wineRefusal = "Unknown or invalid command line option";
  if (!killed.ok() && killed.error().message().find(wineRefusal) != std::string::npos) {
    // Wine's taskkill knows neither /T nor /FI. What can be seen is that
    // taskkill ran hidden with the arguments and its refusal came back in
    // the failure form, its own text included.
    std::printf("NOTE: wine's taskkill lacks /T and /FI: %s\n", killed.error().message().c_str());
    // rfind at position 0 is a prefix test on the error text.
    Check(killed.error().message().rfind("taskkill: exit status 1: ", 0) == 0,
          "a refusal comes back as \"taskkill: <run error>: <output>\"");
    // taskkill ended nothing here, so the child is stopped directly.
    TerminateProcess(pi.hProcess, 0);
  } else {
    Check(killed.ok() && *killed >= 1,
          "taskkill ended the child: " +
              (killed.ok() ? std::to_string(*killed) : killed.error().message()));
    Check(WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0, "the child has ended");
    // A second run with the child gone has to report zero, not an error.
    auto none = KillZombieProcesses(identity, static_cast<long>(GetCurrentProcessId()));
    Check(none.ok() && *none == 0, "nothing left: 0 and no error");
  }
  // Runs in both branches so the handles are closed only after the child has ended; after a
  // successful kill it returns at once.
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode used by TaskkillChecks: sleep and exit without running any checks.
  if (argc > 1 && std::string(argv[1]) == "sleep") {
    Sleep(60000);
    return 0;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  MutexChecks();
  WindowChecks();
  TrayChecks();
  // The running program's own path is handed on as the file to copy for the child.
  TaskkillChecks(self);
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
