#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The program keeps text, paths included, in UTF-8. Windows' narrow APIs
// (std::filesystem::path from a char string, getenv, main's argv) use the
// ANSI code page instead, so every crossing goes through these helpers.
namespace base {

// UTF-8 text as a path; the same on every platform.
std::filesystem::path PathFromUtf8(std::string_view utf8);

// A path as UTF-8 text.
std::string PathToUtf8(const std::filesystem::path& path);

// The environment variable as UTF-8, or nullopt when it is not set.
std::optional<std::string> GetEnv(const char* name);

#ifdef _WIN32
// Invalid UTF-8 becomes U+FFFD rather than failing the whole text.
std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

// The system's text for a Win32 error code, without the final full stop.
std::string WindowsErrorText(unsigned long code);
#endif

// A path for a library that opens files with the C library's narrow calls
// (on Windows: in the ANSI code page). There, a path with other characters
// becomes its short 8.3 form when the volume keeps one; elsewhere, and when
// no ASCII form exists, the path itself.
std::string PathForNarrowApi(const std::string& utf8);

}  // namespace base
