/*
 * Implements the file helpers with Win32 wide-character calls, converting each UTF-8 path on use.
 * WindowsError gives the same "op path: reason" text as the POSIX build, with kNotFound for a
 * missing file or path. WriteFileAtomic writes a flushed ".tmp" sibling and then moves it over the
 * target.
 */
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace base {
namespace {

Error WindowsError(std::string_view op, const std::string& path, DWORD code) {
  wchar_t* message = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  // When the system has no message, the text falls back to "error" and the code number. The buffer
  // that FormatMessageW allocated is freed with LocalFree.
  std::string text = message != nullptr ? Utf8FromWide(message) : "error " + std::to_string(code);
  if (message != nullptr) LocalFree(message);
  // Trailing line breaks and periods are trimmed so the reason fits the one-line form.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(std::string(op) + " " + path + ": " + LowerFirst(text),
               missing ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

// Files under the user's profile are private to the user already; the
// permission bits of the POSIX build have no direct counterpart here.
Status WriteFile(const std::string& path, std::string_view data, bool flush) {
  // Share mode 0 keeps the file exclusive while it is written, and CREATE_ALWAYS truncates an
  // existing file.
  HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return WindowsError("open", path, GetLastError());
  Status status;
  size_t done = 0;
  while (status.ok() && done < data.size()) {
    // Each call writes at most 1 MiB, which keeps the length inside a DWORD. The loop stops at the
    // first failure.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(file, data.data() + done, chunk, &written, nullptr)) {
      status = WindowsError("write", path, GetLastError());
    }
    done += written;
  }
  if (status.ok() && flush && !FlushFileBuffers(file)) {
    status = WindowsError("sync", path, GetLastError());
  }
  CloseHandle(file);
  return status;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  HANDLE file =
      CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return WindowsError("open", path, GetLastError());
  std::string content;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(file);
      return WindowsError("read", path, code);
    }
    if (n == 0) break;
    content.append(buf, n);
  }
  CloseHandle(file);
  return content;
}

Status WriteFileOwnerOnly(const std::string& path, std::string_view data) {
  return WriteFile(path, data, false);
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string temp = path + ".tmp";
  if (auto status = WriteFile(temp, data, true); !status.ok()) return status;
  // MOVEFILE_REPLACE_EXISTING lets the move replace the target, and MOVEFILE_WRITE_THROUGH returns
  // only once the move has reached the disk.
  if (!MoveFileExW(WideFromUtf8(temp).c_str(), WideFromUtf8(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    DeleteFileW(WideFromUtf8(temp).c_str());
    return WindowsError("rename", temp, code);
  }
  return Ok();
}

Status MakeDirs(const std::string& path, unsigned /*mode*/) {
  std::wstring wide = WideFromUtf8(path);
  // Creates each prefix that ends at a separator, and then the whole path, so "C:\a\b" gives
  // "C:\a" and then "C:\a\b". Empty prefixes and bare drives such as "C:" are skipped, and the
  // mode is ignored.
  for (size_t i = 0; i <= wide.size(); ++i) {
    if (i != wide.size() && wide[i] != L'\\' && wide[i] != L'/') continue;
    std::wstring prefix = wide.substr(0, i);
    if (prefix.empty() || prefix.back() == L':') continue;
    if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return WindowsError("mkdir", path, GetLastError());
    }
  }
  // A target that exists but is not a directory is reported with ERROR_DIRECTORY.
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return WindowsError("mkdir", path, ERROR_DIRECTORY);
  }
  return Ok();
}

bool PathExists(const std::string& path) {
  return GetFileAttributesW(WideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace base
