#include <windows.h>

#include <string>

#include "base/unicode.h"
#include "platform/fatal.h"

namespace platform {
namespace {

// A text holding a zero character cannot be a C string for the box; it is
// then passed as absent.
std::wstring Widen(const std::string& text, bool& usable) {
  usable = text.find('\0') == std::string::npos;
  return usable ? base::WideFromUtf8(text) : std::wstring();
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

}  // namespace platform
