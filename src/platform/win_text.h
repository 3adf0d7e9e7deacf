#pragma once

// UTF-8 at our interfaces, UTF-16 at the Win32 API's (Windows files only).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "base/unicode.h"

namespace platform::win {

inline std::wstring Widen(std::string_view text) {
  return base::WideFromUtf8(text);
}

inline std::string Narrow(std::wstring_view text) {
  return base::Utf8FromWide(text);
}

// The system's text for an error code, without the final full stop.
inline std::string ErrorText(DWORD code) {
  return base::WindowsErrorText(code);
}

// An environment variable's value ("" when unset), read through the wide
// API so that non-ASCII folder names survive.
inline std::string Env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return Narrow(value);
}

// <system folder>\<program>, so that no folder on PATH can stand in for it.
inline std::wstring SystemProgram(const wchar_t* program) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return program;
  return std::wstring(dir, n) + L"\\" + program;
}

}  // namespace platform::win
