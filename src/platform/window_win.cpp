/*
 * Opens a dashboard URL in a Chromium-based browser on Windows, and finds, focuses or closes
 * visible top-level windows by title text. OpenDashboardWindow tries the candidate browser paths
 * in order, with arguments from buildChromiumArgs and a profile folder under the temp directory.
 * If none starts, it falls back to the system URL handler through rundll32. Focusing and closing
 * share Matching, which walks windows with EnumWindows and passes a Search record as the callback
 * parameter.
 */
#include <vector>

#include "base/windows_command_line.h"
#include "platform/win_text.h"
#include "platform/window.h"

namespace platform {
namespace {

bool FileExists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // A directory at a candidate path does not count as an installed browser.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Started and let go: not waited for, not tracked.
bool Start(const std::wstring& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{win::Narrow(program)};
  all.insert(all.end(), args.begin(), args.end());
  // The program path is both the application and the first argument. CreateProcessW may modify the
  // command line, so it gets a writable local copy through data().
  std::wstring commandLine = win::Widen(base::WindowsCommandLine(all));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    return false;
  }
  // This only drops our references; the started process keeps running.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::string ProfileDir() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // GetTempPathW returns 0 on failure and more than MAX_PATH when the buffer is too small; both
  // fall back to ".\\".
  std::wstring dir = n > 0 && n <= MAX_PATH ? std::wstring(buffer, n) : std::wstring(L".\\");
  // Makes sure one separator precedes the folder name, so "C:\Temp" gives
  // "C:\Temp\nimbrel-edge-profile".
  if (dir.back() != L'\\') dir += L'\\';
  return win::Narrow(dir + L"nimbrel-edge-profile");
}

// Visible top-level windows whose title (cut at 511 characters) contains
// the text, in enumeration order; the walk stops after the first when
// `firstOnly`.
struct Search {
  std::wstring substr;
  bool firstOnly = false;
  std::vector<HWND> found;
};

BOOL CALLBACK Visit(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t title[512];
  int n = GetWindowTextW(window, title, 512);
  // Windows with no title, or whose title cannot be read, are skipped.
  if (n <= 0) return TRUE;
  if (std::wstring_view(title, static_cast<std::size_t>(n)).find(search->substr) ==
      std::wstring_view::npos)
    return TRUE;
  search->found.push_back(window);
  // FALSE stops EnumWindows, so firstOnly yields at most one window.
  return search->firstOnly ? FALSE : TRUE;
}

std::vector<HWND> Matching(const std::string& substr, bool firstOnly) {
  Search search{win::Widen(substr), firstOnly, {}};
  EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

std::vector<std::string> chromiumExesWindows() {
  const std::string edge = "\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string chrome = "\\Google\\Chrome\\Application\\chrome.exe";
  // The order sets the preference: Edge in either Program Files folder first, then Chrome, with
  // the per-user Chrome tried last.
  return {
      win::Env(L"ProgramFiles(x86)") + edge, win::Env(L"ProgramFiles") + edge,
      win::Env(L"ProgramFiles") + chrome,    win::Env(L"ProgramFiles(x86)") + chrome,
      win::Env(L"LocalAppData") + chrome,
  };
}

void OpenDashboardWindow(const std::string& url, int width, int height) {
  const auto args = buildChromiumArgs(url, width, height, ProfileDir());
  for (const auto& exe : chromiumExesWindows()) {
    std::wstring path = win::Widen(exe);
    // A file that exists but fails to start moves on to the next candidate.
    if (FileExists(path) && Start(path, args)) return;
  }
  (void)Start(win::SystemProgram(L"rundll32.exe"), {"url.dll,FileProtocolHandler", url});
}

bool FocusWindowByTitleSubstring(const std::string& substr) {
  auto windows = Matching(substr, true);
  if (windows.empty()) return false;
  HWND window = windows.front();
  // A minimized window is restored; otherwise it is only shown.
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  BringWindowToTop(window);
  DWORD self = GetCurrentThreadId();
  DWORD foreground = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  if (foreground == 0 || foreground == self) {
    SetForegroundWindow(window);
  } else {
    // Windows lets a thread take the foreground only from the thread that
    // has it; sharing its input state for a moment makes us that thread.
    AttachThreadInput(self, foreground, TRUE);
    SetForegroundWindow(window);
    AttachThreadInput(self, foreground, FALSE);
  }
  return true;
}

int CloseAllWindowsByTitleSubstring(const std::string& substr) {
  auto windows = Matching(substr, false);
  // Posting does not wait, so the count is of windows asked to close, not of windows closed.
  for (HWND window : windows) PostMessageW(window, WM_CLOSE, 0, 0);
  return static_cast<int>(windows.size());
}

}  // namespace platform
