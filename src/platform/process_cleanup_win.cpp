#include "platform/process_cleanup.h"

#include "base/windows_command_line.h"
#include "platform/win_text.h"

namespace platform {
namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Runs taskkill with no window of its own and collects what it writes to
// either stream, as the raw bytes of the console's code page.
bool RunHidden(const std::vector<std::string>& args, std::string& output, std::string& runError) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) {
    runError = "pipe: " + win::ErrorText(GetLastError());
    return false;
  }
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);

  std::wstring program = win::SystemProgram(L"taskkill.exe");
  std::vector<std::string> all{win::Narrow(program)};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring commandLine = win::Widen(base::WindowsCommandLine(all));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nullptr;
  si.hStdOutput = writeEnd.h;
  si.hStdError = writeEnd.h;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi)) {
    runError = "exec: taskkill: " + win::ErrorText(GetLastError());
    return false;
  }
  Handle process{pi.hProcess}, thread{pi.hThread};
  // Our copy of the write end must go, or the read below never sees the end.
  CloseHandle(writeEnd.h);
  writeEnd.h = nullptr;

  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(readEnd.h, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    output.append(buffer, got);
  }
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  if (code != 0) {
    runError = "exit status " + std::to_string(code);
    return false;
  }
  return true;
}

}  // namespace

long CurrentProcessId() {
  return static_cast<long>(GetCurrentProcessId());
}

base::Result<int> KillZombieProcesses(const InstanceIdentity& identity, long exceptPid) {
  std::string output, runError;
  bool ran = RunHidden(taskkillArgs(identity.imageName, exceptPid), output, runError);
  return readTaskkillOutcome(ran, runError, output);
}

}  // namespace platform
