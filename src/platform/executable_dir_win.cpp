/*
 * Gets the executable's path from GetModuleFileNameW, growing the buffer until it fits, and
 * converts it to UTF-8.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include "base/unicode.h"
#include "platform/executable_dir.h"

namespace platform {
namespace {

base::Result<std::wstring> modulePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return base::Error("GetModuleFileNameW failed: error " + std::to_string(GetLastError()));
    // A result as long as the buffer means the path was cut off, so the buffer doubles, e.g. from
    // 260 to 520, and the call repeats.
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

base::Result<std::string> executablePath() {
  auto path = modulePath();
  if (!path.ok()) return path.error();
  return base::PathToUtf8(std::filesystem::path(*path));
}

base::Result<std::string> executableDir() {
  auto path = modulePath();
  if (!path.ok()) return path.error();
  // The parent is taken on the wide path before the conversion to UTF-8.
  return base::PathToUtf8(std::filesystem::path(*path).parent_path());
}

}  // namespace platform
