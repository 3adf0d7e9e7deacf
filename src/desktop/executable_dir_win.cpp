/*
 * Finds the running executable's folder on Windows by asking for the module's path in a buffer
 * that doubles until the path fits, then turns the parent folder into UTF-8.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include "base/unicode.h"
#include "desktop/executable_dir.h"

namespace desktop {

base::Result<std::string> executableDir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return base::Error("GetModuleFileNameW failed: error " + std::to_string(GetLastError()));
    // A result equal to the buffer's size means the path was cut short. With 260 slots and n =
    // 260, the loop retries with 520.
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return base::PathToUtf8(std::filesystem::path(buffer).parent_path());
}

}  // namespace desktop
