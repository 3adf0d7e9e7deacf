// windows.h first: shellapi.h builds on it.
#include "platform/win_text.h"

#include <shellapi.h>

#include <atomic>
#include <cwchar>

#include "base/product.h"
#include "platform/tray.h"

// The notification-area icon on a hidden top-level window of the thread
// that runs it. Top-level, not message-only: only top-level windows hear
// the Explorer restart (TaskbarCreated) and the session's end.
namespace platform {

// `window` and `quitRequested` are atomic because Quit may run on any thread; the other fields are
// used only on the thread inside Run, and `config` points at Run's argument.
struct Tray::Impl {
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> quitRequested{false};
  const TrayConfig* config = nullptr;
  UINT taskbarCreated = 0;
  HICON icon = nullptr;
  HMENU menu = nullptr;
};

namespace {

// The shell sends kTrayMessage for mouse events on the icon; Quit posts kQuitMessage to end Run's
// loop.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
// Menu ids are kFirstCommand plus the item index: item 2 becomes 1002, and the 0 of a dismissed
// menu stays below the base.
constexpr UINT kFirstCommand = 1000;
constexpr UINT kIconId = 1;

// Every call names the icon by window and kIconId. The tooltip is cut to szTip's length minus one,
// leaving the zeroed last slot as terminator.
NOTIFYICONDATAW IconData(HWND window, const Tray::Impl& impl) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = impl.icon;
  std::wstring tip = win::Widen(impl.config->tooltip);
  std::wcsncpy(data.szTip, tip.c_str(), sizeof data.szTip / sizeof data.szTip[0] - 1);
  return data;
}

void AddIcon(HWND window, const Tray::Impl& impl) {
  NOTIFYICONDATAW data = IconData(window, impl);
  Shell_NotifyIconW(NIM_ADD, &data);
  // With version 4, LOWORD(lParam) of kTrayMessage carries the mouse event and wParam the pointer
  // position.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
}

void RemoveIcon(HWND window, const Tray::Impl& impl) {
  NOTIFYICONDATAW data = IconData(window, impl);
  Shell_NotifyIconW(NIM_DELETE, &data);
}

HICON IconFromFile(const std::string& ico) {
  // Data shorter than the 6-byte icon directory, an entry offset outside the data, or a failed
  // conversion each fall back to a predefined system icon.
  if (ico.size() < 6) return LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
  auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data()));
  int side = GetSystemMetrics(SM_CXSMICON);
  int offset = LookupIconIdFromDirectoryEx(bytes, TRUE, side, side, LR_DEFAULTCOLOR);
  if (offset <= 0 || static_cast<std::size_t>(offset) >= ico.size())
    return LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
  HICON icon = CreateIconFromResourceEx(bytes + offset, static_cast<DWORD>(ico.size() - offset),
                                        TRUE, 0x00030000, side, side, LR_DEFAULTCOLOR);
  return icon != nullptr ? icon : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
}

HMENU BuildMenu(const TrayConfig& config) {
  HMENU menu = CreatePopupMenu();
  for (std::size_t i = 0; i < config.items.size(); ++i) {
    const auto& item = config.items[i];
    if (item.title.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, kFirstCommand + i, win::Widen(item.title).c_str());
    }
  }
  return menu;
}

void Click(const Tray::Impl& impl, std::size_t index) {
  if (impl.config->onClick) impl.config->onClick(index);
}

void ShowMenu(HWND window, const Tray::Impl& impl, int x, int y) {
  // The menu closes when the user clicks elsewhere only if our window is
  // in the foreground while it shows.
  SetForegroundWindow(window);
  // TPM_RETURNCMD returns the chosen id instead of sending WM_COMMAND.
  UINT command = static_cast<UINT>(TrackPopupMenu(
      impl.menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, x, y, 0, window, nullptr));
  PostMessageW(window, WM_NULL, 0, 0);
  if (command >= kFirstCommand) Click(impl, command - kFirstCommand);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    // lpCreateParams is the impl_ pointer Run passes to CreateWindowExW; messages before
    // WM_NCCREATE find none and go to DefWindowProcW.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* impl = reinterpret_cast<Tray::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (impl == nullptr) return DefWindowProcW(window, message, wParam, lParam);

  // This id exists only at run time, so it cannot be a case in the switch.
  if (message == impl->taskbarCreated) {
    // Explorer restarted and forgot every icon.
    AddIcon(window, *impl);
    return 0;
  }
  switch (message) {
    case kTrayMessage:
      switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          // Cast through short so positions left of or above the primary monitor stay negative.
          ShowMenu(window, *impl, static_cast<short>(LOWORD(wParam)),
                   static_cast<short>(HIWORD(wParam)));
          break;
        case WM_LBUTTONDBLCLK:
          // A double click acts like choosing the first menu item.
          Click(*impl, 0);
          break;
      }
      return 0;
    case kQuitMessage:
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The system ends the process soon after this returns; the orderly
      // shutdown runs here and ends the process itself.
      if (wParam != FALSE && impl->config->onSessionEnd) {
        // Removed before the callback, since control may not come back from onSessionEnd.
        RemoveIcon(window, *impl);
        impl->config->onSessionEnd();
      }
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

Tray::Tray() : impl_(std::make_unique<Impl>()) {}
Tray::~Tray() = default;

void Tray::Quit() {
  // The flag is set before the window is read, and Run stores the window before reading the flag,
  // so once the window exists at least one side posts kQuitMessage.
  impl_->quitRequested = true;
  if (HWND window = impl_->window.load()) PostMessageW(window, kQuitMessage, 0, 0);
}

void Tray::Run(const TrayConfig& config) {
  if (impl_->quitRequested) return;
  impl_->config = &config;
  impl_->taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = base::kTrayWindowClass;
  RegisterClassExW(&windowClass);
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, instance, impl_.get());
  // Without a window there is no icon, yet Run still blocks until Quit, polling every 50 ms.
  if (window == nullptr) {
    if (config.log) config.log("tray: CreateWindowExW: " + win::ErrorText(GetLastError()));
    while (!impl_->quitRequested) Sleep(50);
    return;
  }
  impl_->icon = IconFromFile(config.iconIco);
  impl_->menu = BuildMenu(config);
  AddIcon(window, *impl_);
  impl_->window = window;
  // A Quit that came before the window existed could not post to it.
  if (impl_->quitRequested) PostMessageW(window, kQuitMessage, 0, 0);

  MSG message;
  // Ends on the WM_QUIT that kQuitMessage leads to (GetMessageW returns 0) or on an error (-1).
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Cleared first so a later Quit posts nothing; the icon is deleted before its window, as the
  // shell names it by that window.
  impl_->window = nullptr;
  RemoveIcon(window, *impl_);
  DestroyWindow(window);
  DestroyMenu(impl_->menu);
  DestroyIcon(impl_->icon);
}

}  // namespace platform
