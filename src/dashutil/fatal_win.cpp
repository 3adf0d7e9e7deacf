#include <windows.h>

#include <string>

#include "dashutil/fatal.h"

namespace dashutil {
namespace {

// A text holding a zero character cannot be a C string for the box; it is
// then passed as absent.
std::wstring Widen(const std::string& text, bool& usable) {
  usable = text.find('\0') == std::string::npos;
  if (!usable || text.empty()) return std::wstring();
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

}  // namespace

void Fatal(const std::string& title, const std::string& msg) {
  bool titleUsable = false, msgUsable = false;
  std::wstring wideTitle = Widen(title, titleUsable);
  std::wstring wideMsg = Widen(msg, msgUsable);
  MessageBoxW(nullptr, msgUsable ? wideMsg.c_str() : nullptr,
              titleUsable ? wideTitle.c_str() : nullptr, MB_OK | MB_ICONERROR);
  ExitProcess(1);
}

}  // namespace dashutil
