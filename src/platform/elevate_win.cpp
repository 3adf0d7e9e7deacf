// The elevated step: the same executable, started through the shell with
// the "runas" verb so that Windows shows its consent prompt.

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "base/windows_command_line.h"
#include "platform/firewall.h"
#include "platform/win_text.h"

namespace platform {

base::Result<int> RunElevated(const std::string& program, const std::vector<std::string>& args) {
  std::wstring file = win::Widen(program);
  std::wstring params = win::Widen(base::WindowsCommandLine(args));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    DWORD code = GetLastError();
    if (code == ERROR_CANCELLED) return base::Error("the administrator prompt was declined");
    return base::Error("runas: " + win::ErrorText(code));
  }
  if (!info.hProcess) return base::Error("runas: no process");
  WaitForSingleObject(info.hProcess, 120000);
  DWORD status = 1;
  GetExitCodeProcess(info.hProcess, &status);
  CloseHandle(info.hProcess);
  if (status == STILL_ACTIVE) return base::Error("the elevated step did not finish");
  return static_cast<int>(status);
}

}  // namespace platform
