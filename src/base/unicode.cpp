/*
 * Converts text between the program's UTF-8 and what each platform's APIs expect. Paths go through
 * std::u8string so their bytes are read as UTF-8, not in a narrow code page. On Windows, wide
 * strings come from two-call conversions, and environment lookups and short paths are built on
 * them. Elsewhere GetEnv and PathForNarrowApi pass text straight through.
 */
#include "base/unicode.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <vector>
#endif

namespace base {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

#ifdef _WIN32

std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  // A first call with no output buffer returns the needed count of UTF-16 units; the second fills
  // a string of exactly that size.
  int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : Utf8FromWide(text);
}

std::optional<std::string> GetEnv(const char* name) {
  std::wstring wideName = WideFromUtf8(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // Cleared first because a return of 0 means either an unset variable or one set to the empty
    // string, and only the last error tells them apart.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) return Utf8FromWide(std::wstring_view(buffer.data(), n));
    buffer.resize(n);  // n counts the terminating zero when the buffer is short
  }
}

std::string PathForNarrowApi(const std::string& utf8) {
  auto ascii = [](const auto& text) {
    // Compares as values: a char above 0x7F is negative where char is signed, so both bounds are
    // needed to reject non-ASCII units in either string type.
    return std::all_of(text.begin(), text.end(), [](auto c) { return c >= 0 && c < 0x80; });
  };
  if (ascii(utf8)) return utf8;
  std::wstring wide = WideFromUtf8(utf8);
  // With no buffer the call returns the size needed including the terminator. The second call
  // returns the length without it, so n at or above size means the path changed between calls.
  DWORD size = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (size == 0) return utf8;
  std::wstring shortPath(size, L'\0');
  DWORD n = GetShortPathNameW(wide.c_str(), shortPath.data(), size);
  if (n == 0 || n >= size) return utf8;
  shortPath.resize(n);
  return ascii(shortPath) ? Utf8FromWide(shortPath) : utf8;
}

#else

std::string PathForNarrowApi(const std::string& utf8) {
  return utf8;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

#endif

}  // namespace base
