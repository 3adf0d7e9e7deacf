#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

#include "base/unicode.h"
#include "updater/updater.h"

namespace updater {
namespace {

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return base::Utf8FromWide(text);
}

}  // namespace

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

base::Status launchInstallerDetached(const std::string& path,
                                     const std::vector<std::string>& args) {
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
  if (null == INVALID_HANDLE_VALUE) return base::Error("open NUL: " + ErrorText(GetLastError()));

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributeBuffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    DWORD err = GetLastError();
    CloseHandle(null);
    return base::Error(ErrorText(err));
  }
  HANDLE inherited[1] = {null};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    DWORD err = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    CloseHandle(null);
    return base::Error(ErrorText(err));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null;
  startup.StartupInfo.hStdOutput = null;
  startup.StartupInfo.hStdError = null;
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION process{};
  // EXTENDED_STARTUPINFO_PRESENT only announces the handle list above.
  BOOL created = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                kInstallerCreationFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                nullptr, &startup.StartupInfo, &process);
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(null);
  if (!created) return base::Error(ErrorText(err));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return base::Ok();
}

}  // namespace updater
