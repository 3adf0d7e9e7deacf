#include <windows.h>

#include <thread>

#include "base/detached_thread.h"
#include "base/product.h"
#include "base/unicode.h"
#include "platform/session_end.h"

namespace platform {
namespace {

QuitSignals gSignals;
std::chrono::steady_clock::duration gHold;

// The process ends as soon as the handler returns, so it waits here; the
// shutdown ends the process itself when it is done.
void EndSessionAndHold() {
  gSignals.sessionEnd->Close();
  gSignals.quit->Close();
  std::this_thread::sleep_for(gHold);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gSignals.quit->Close();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      EndSessionAndHold();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK OnWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // Saying yes at once: the files are saved on WM_ENDSESSION.
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        ShutdownBlockReasonCreate(window, base::WideFromUtf8("正在保存数据").c_str());
        EndSessionAndHold();
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void RunHiddenWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = OnWindowMessage;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = base::kSessionEndWindowClass;
  if (RegisterClassW(&windowClass) == 0) return;
  // A top-level window (not message-only): only those are told about the
  // end of the session.
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

void WatchSessionEnd(const QuitSignals& signals, std::chrono::steady_clock::duration hold) {
  gSignals = signals;
  gHold = hold;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  base::StartDetachedThread(RunHiddenWindow);
}

}  // namespace platform
