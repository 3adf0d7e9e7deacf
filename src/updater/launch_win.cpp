#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/unicode.h"
#include "updater/updater.h"

namespace updater {
std::string defaultTempDir() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return ".";
  std::wstring dir(buffer, n);
  if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return base::Utf8FromWide(dir);
}

long long currentProcessId() {
  return static_cast<long long>(GetCurrentProcessId());
}

namespace {

HANDLE AsHandle(void* handle) {
  return static_cast<HANDLE>(handle);
}

void CloseQuietly(void*& handle) {
  if (handle != nullptr) CloseHandle(AsHandle(handle));
  handle = nullptr;
}

base::Error FileError(const char* op, const std::string& path, DWORD code) {
  return base::Error(std::string(op) + " " + path + ": " + base::WindowsErrorText(code));
}

// Readers only: while the handle is open nobody may write, delete or
// rename the file, and the loader, which only reads it, may still open it.
constexpr DWORD kShareWhileHeld = FILE_SHARE_READ;

}  // namespace

base::Result<std::unique_ptr<InstallerFile>> InstallerFile::Create(const std::string& dir,
                                                                   const std::string& name) {
  std::unique_ptr<InstallerFile> file(new InstallerFile());
  file->path_ = base::JoinPath(dir, name);
  const std::wstring wide = base::WideFromUtf8(file->path_);
  // CREATE_NEW never opens what is already there, a planted link included.
  // A leftover of an earlier run with the same process id (Windows reuses
  // them) is removed once (a link itself, never its target) and the
  // exclusive creation tried again.
  for (int attempt = 0;; ++attempt) {
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareWhileHeld,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      file->writer_ = handle;
      return file;
    }
    DWORD err = GetLastError();
    if (attempt > 0 || (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) ||
        !DeleteFileW(wide.c_str())) {
      return FileError("open", file->path_, err);
    }
  }
}

InstallerFile::~InstallerFile() {
  CloseQuietly(writer_);
  CloseQuietly(reader_);
}

base::Status InstallerFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(AsHandle(writer_), bytes.data(), chunk, &written, nullptr))
      return FileError("write", path_, GetLastError());
    bytes.remove_prefix(written);
  }
  return base::Ok();
}

base::Status InstallerFile::FinishWriting() {
  // The loader refuses a file that is open for writing, so the writing
  // handle gives way to a reading one that still shuts writers out. The
  // name must still lead to the same file: the writing handle kept it from
  // being renamed or deleted until now, and the identity check catches a
  // swap in the instant between the two handles.
  BY_HANDLE_FILE_INFORMATION written{};
  if (!GetFileInformationByHandle(AsHandle(writer_), &written))
    return FileError("stat", path_, GetLastError());
  if (!CloseHandle(AsHandle(writer_))) {
    writer_ = nullptr;
    return FileError("close", path_, GetLastError());
  }
  writer_ = nullptr;
  HANDLE reader = CreateFileW(base::WideFromUtf8(path_).c_str(), GENERIC_READ, kShareWhileHeld,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (reader == INVALID_HANDLE_VALUE) return FileError("open", path_, GetLastError());
  reader_ = reader;
  BY_HANDLE_FILE_INFORMATION reopened{};
  if (!GetFileInformationByHandle(reader, &reopened))
    return FileError("stat", path_, GetLastError());
  if (reopened.dwVolumeSerialNumber != written.dwVolumeSerialNumber ||
      reopened.nFileIndexHigh != written.nFileIndexHigh ||
      reopened.nFileIndexLow != written.nFileIndexLow) {
    CloseQuietly(reader_);
    return base::Error("open " + path_ + ": the file was replaced after it was written");
  }
  return base::Ok();
}

void InstallerFile::Discard() {
  CloseQuietly(writer_);
  CloseQuietly(reader_);
  DeleteFileW(base::WideFromUtf8(path_).c_str());
}

base::Status launchInstallerDetached(const InstallerFile& installer,
                                     const std::vector<std::string>& args) {
  const std::string& path = installer.path();
  // Only a file whose writing ended under a handle that still shuts
  // writers out may run.
  if (installer.reader_ == nullptr) return FileError("launch", path, ERROR_INVALID_HANDLE);
  std::vector<std::string> all;
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  std::wstring application = base::WideFromUtf8(path);
  std::wstring commandLine = base::WideFromUtf8(windowsCommandLine(all));

  // The installer's standard streams are the null device; the handle list
  // makes that handle the only one it inherits from us.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inheritable, OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE)
    return base::Error("open NUL: " + base::WindowsErrorText(GetLastError()));

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributeBuffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    DWORD err = GetLastError();
    CloseHandle(null);
    return base::Error(base::WindowsErrorText(err));
  }
  HANDLE inherited[1] = {null};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    DWORD err = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    CloseHandle(null);
    return base::Error(base::WindowsErrorText(err));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null;
  startup.StartupInfo.hStdOutput = null;
  startup.StartupInfo.hStdError = null;
  startup.lpAttributeList = attributes;

  // Inherited by the installer, which starts the program again when it has
  // gone: the dashboard quits it at once, often before the installer has
  // looked for running copies to close.
  SetEnvironmentVariableW(L"VANDRO_UPDATE_FROM_PID",
                          std::to_wstring(GetCurrentProcessId()).c_str());

  PROCESS_INFORMATION process{};
  // EXTENDED_STARTUPINFO_PRESENT only announces the handle list above.
  BOOL created = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                kInstallerCreationFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                nullptr, &startup.StartupInfo, &process);
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(null);
  if (!created) return base::Error(base::WindowsErrorText(err));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return base::Ok();
}

}  // namespace updater
